// The fixture page's module script: records what the page may and may not do, for the tests.
const report = { moduleRan: true, inlineScriptRan: window.inlineScriptRan === true };
try {
  // eslint-disable-next-line no-eval
  eval('1 + 1');
  report.evalThrew = false;
} catch (err) {
  report.evalThrew = true;
}
const starts = Number(localStorage.getItem('mirvel.fixture.starts') || '0') + 1;
localStorage.setItem('mirvel.fixture.starts', String(starts));
report.starts = starts;
report.secure = window.isSecureContext;
report.origin = location.origin;
const app = document.getElementById('app');
app.innerHTML = '<h1>Mirvel</h1><p class="note">встроенная страница</p>';
report.pictureBytes = (await (await fetch('./assets/picture.png')).arrayBuffer()).byteLength;
window.fixtureReport = report;
document.title = 'Mirvel';
