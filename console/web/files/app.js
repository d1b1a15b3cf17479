// The page: log-in, the menu and the router between the pages (#/devices, #/devices/ID, ...).
import { h, fill, message } from './dom.js';
import * as api from './api.js';
import * as live from './live.js';
import { devicesPage } from './devices.js';
import { devicePage } from './device.js';
import { actionsPage, alertsPage, auditPage, usersPage, keysPage, accountPage } from './admin.js';

import { session, can, current } from './state.js';

const main = document.getElementById('main');

function loggedOut() {
  session.me = null;
  api.setCsrf(null);
  live.stop();
  document.getElementById('top').hidden = true;
  if (location.hash !== '#/login') location.hash = '#/login';
  else route();
}

function loginPage() {
  document.getElementById('top').hidden = true;
  const error = h('div', { id: 'login-error' });
  const name = h('input', { id: 'login-name', name: 'username', autocomplete: 'username', required: true });
  const password = h('input', { id: 'login-password', type: 'password', autocomplete: 'current-password', required: true });
  const code = h('input', { id: 'login-code', inputmode: 'numeric', autocomplete: 'one-time-code', maxlength: 6 });
  const codeRow = h('label', { id: 'login-code-row', hidden: true }, 'One-time code ', code);
  const submit = h('button', { id: 'login-submit', type: 'submit', text: 'Log in' });
  const form = h('form', { id: 'login-form', class: 'card narrow' },
    h('h1', { text: 'Halvex Console' }),
    h('label', {}, 'User name ', name), h('label', {}, 'Password ', password), codeRow, error, submit);
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    submit.disabled = true;
    message(error, '');
    try {
      const body = { name: name.value, password: password.value };
      if (!codeRow.hidden && code.value) body.code = code.value.trim();
      const answer = await api.post('/session', body);
      api.setCsrf(answer.csrf);
      await loadMe();
      location.hash = answer.must_enrol_second_factor ? '#/account' : '#/devices';
    } catch (err) {
      if (err.body && err.body.code_required) {
        codeRow.hidden = false;
        code.focus();
      }
      message(error, err.status === 429 ? 'Too many failed attempts: wait a minute and try again.' : err.message);
    } finally {
      submit.disabled = false;
    }
  });
  fill(main, form);
  name.focus();
}

async function loadMe() {
  const me = await api.get('/session');
  session.me = me;
  api.setCsrf(me.csrf);
  const links = [['#/devices', 'Devices'], ['#/actions', 'Actions'], ['#/alerts', 'Alerts'], ['#/audit', 'Audit log']];
  if (can.administer()) links.push(['#/users', 'Users']);
  links.push(['#/keys', 'API keys'], ['#/account', 'Account']);
  fill(document.getElementById('nav'), links.map(([href, text]) => h('a', { href, text })));
  fill(document.getElementById('who'), `${me.name} (${me.role})`);
  document.body.dataset.role = me.role;
  document.getElementById('top').hidden = false;
  live.start();
}

const pages = [
  [/^#\/devices$/, devicesPage],
  [/^#\/devices\/(\d+)(?:\/(1h|24h|7d|30d))?$/, devicePage],
  [/^#\/actions$/, actionsPage],
  [/^#\/alerts$/, alertsPage],
  [/^#\/audit$/, auditPage],
  [/^#\/users$/, usersPage],
  [/^#\/keys$/, keysPage],
  [/^#\/account$/, accountPage],
];

async function route() {
  const g = ++session.generation;
  live.watch([], null);
  document.getElementById('live-note').hidden = true;
  const hash = location.hash || '#/devices';
  if (hash === '#/login') return loginPage();
  if (!session.me) {
    try {
      await loadMe();
    } catch (err) {
      if (err.status === 401) return loggedOut();
      return fill(main, h('p', { class: 'error', text: err.message }));
    }
    if (!current(g)) return;
  }
  if (session.me.must_enrol_second_factor && hash !== '#/account') {
    location.hash = '#/account';
    return;
  }
  for (const a of document.querySelectorAll('#nav a')) a.classList.toggle('active', hash.startsWith(a.getAttribute('href')));
  for (const [pattern, page] of pages) {
    const m = hash.match(pattern);
    if (m) {
      fill(main, h('p', { class: 'muted', text: 'Loading…' }));
      try {
        await page(main, g, ...m.slice(1));
      } catch (err) {
        if (current(g)) fill(main, h('p', { class: 'error', role: 'alert', text: err.message }));
      }
      return;
    }
  }
  location.hash = '#/devices';
}

api.whenLoggedOut(loggedOut);
document.getElementById('logout').addEventListener('click', async () => {
  try { await api.del('/session'); } catch (e) { /* the session may be gone already */ }
  loggedOut();
});
window.addEventListener('hashchange', route);
route();
