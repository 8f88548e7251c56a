// The one-time notice that the window closes to the tray.
export function trayNoticePage() {
  return '<div class="page page--center">'
    + '<h1 class="page__title">Mirvel остаётся в трее</h1>'
    + '<p class="form__note">Окно закроется, но защита продолжит работать — значок Mirvel будет рядом с часами. Оттуда же можно выйти совсем.</p>'
    + '<button class="button-main" id="tray-ok" type="button">Понятно, свернуть</button>'
    + '</div>';
}
