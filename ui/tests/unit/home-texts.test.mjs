// The words home uses for the tunnel's state, and the buttons' accessible name.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { state } from '../../src/state.js';
import { homeStatus, actionLabel, channelLineText } from '../../src/home.js';
import { railStatus } from '../../src/view.js';

const active = { active: true, days_left: 10 };
const expired = { active: false, days_left: 0 };

function given({ sub = active, failures = 0, seconds = 0, lastError = null } = {}) {
  Object.assign(state, { subscription: sub, probeFailures: failures, secondsConnected: seconds, lastError });
}

test('status texts, classes and labels of every state', () => {
  const connected = { state: 'connected', node: 'x' };
  const cases = [
    // [situation, status, text, class, label, rail text]
    [{ sub: expired }, connected, 'Подписка закончилась', 'status--warn', 'Оформить подписку', 'Защищено'],
    [{ sub: null }, connected, 'Защищено · 0:00', 'status--on', 'Войти по почте', 'Защищено'],
    [{ seconds: 59 }, connected, 'Защищено · 0:59', 'status--on', 'Отключиться', 'Защищено'],
    [{ seconds: 3725, failures: 1 }, connected, 'Защищено · 1:02:05', 'status--on', 'Отключиться', 'Защищено'],
    [{ seconds: 74, failures: 2 }, connected, 'Подбираем канал…', 'status--busy', 'Отключиться', 'Подбираем канал…'],
    [{ seconds: 75, failures: 2 }, connected, 'Нет сети', 'status--warn', 'Переподключиться', 'Нет сети'],
    [{}, { state: 'connecting' }, 'Подключение…', 'status--busy', 'Подключаемся', 'Подключение…'],
    [{}, { state: 'service-down' }, 'Служба Mirvel не запущена', 'status--error', 'Служба не запущена', 'Нет службы'],
    [{}, { state: 'error', code: 'x', message: 'Сервер не отвечает' }, 'Сервер не отвечает', 'status--error', 'Подключиться', 'Не подключено'],
    [{ lastError: 'Нет связи с сервером' }, { state: 'disconnected' }, 'Нет связи с сервером', 'status--error', 'Подключиться', 'Не подключено'],
    [{ lastError: 'Нет связи с сервером' }, { state: 'connecting' }, 'Подключение…', 'status--busy', 'Подключаемся', 'Подключение…'],
    [{}, { state: 'disconnected' }, 'Не подключено', '', 'Подключиться', 'Не подключено'],
    [{}, { state: 'updating', version: '0.2.0', tunnel_drops: true }, 'Не подключено', '', 'Подключиться', 'Не подключено'],
  ];
  for (const [situation, status, text, cls, label, rail] of cases) {
    given(situation);
    state.currentStatus = status;
    const name = JSON.stringify([situation, status]);
    assert.deepEqual(homeStatus(status), { text, cls }, name);
    assert.equal(actionLabel(status), label, name);
    assert.equal(railStatus().text, rail, name);
  }
});

test('the channel line names the country and the channel of the profile in use', () => {
  state.profiles = [
    { id: 'a', name: '🇫🇮 VLESS Reality 3 RelayRU', link: 'vless://u@h:1' },
    { id: 'b', name: '🇩🇪 Hysteria2 LTE 2', link: 'hysteria2://p@h:2' },
    { id: 'c', name: '🇩🇪 Hysteria2 LTE 2', link: 'vless://u@h:3' },
  ];
  assert.equal(channelLineText('🇫🇮 VLESS Reality 3 RelayRU'), 'Финляндия · Резерв прямого 3');
  assert.equal(channelLineText('🇩🇪 Hysteria2 LTE 2'), 'Германия · Прямой LTE-2', 'the first profile of that name');
  assert.equal(channelLineText('Автовыбор'), '');
  state.profiles = [];
});
