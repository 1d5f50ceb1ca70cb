// The emulator's state page: asks for the controller's token once, keeps it
// in this tab's sessionStorage, and polls the state and the recent requests
// with it in an Authorization header. Whatever the emulator returns is shown
// as text (textContent), never as markup.
'use strict';

(() => {
  const TOKEN_KEY = 'vexlo-emulator-token';
  const POLL_MS = 1000;

  const $ = (id) => document.getElementById(id);
  let token = sessionStorage.getItem(TOKEN_KEY);
  let timer = null;
  let shown = {state: null, requests: null};
  const open = new Set();  // the requests whose bodies are shown, by seq

  class Refused extends Error {}

  // An element with a class and a text.
  function el(tag, cls, text) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined && text !== null) e.textContent = String(text);
    return e;
  }

  function cell(row, text, cls) {
    const td = el('td', cls, text);
    row.appendChild(td);
    return td;
  }

  const keyText = (k) => (k ? [k.organization, k.name].filter(Boolean).join('/') : '');
  const appText = (k) => (k ? keyText(k) + (k.version ? ' ' + k.version : '') : '');

  // Ready green, creating and updating amber, errors red, the rest grey.
  function badge(state) {
    const text = state || 'unknown';
    let tone = 'grey';
    if (/error|fail/i.test(text)) tone = 'red';
    else if (/ready|online|healthy/i.test(text)) tone = 'green';
    else if (/creat|updat|deleting|init|prepar|pending/i.test(text)) tone = 'amber';
    return el('span', 'badge ' + tone, text.replace(/^CloudletState/, ''));
  }

  function fill(table, rows, empty, build) {
    const body = table.tBodies[0];
    const fresh = document.createElement('tbody');
    if (rows.length === 0) {
      const tr = el('tr', 'empty');
      const td = cell(tr, empty);
      td.colSpan = table.tHead.rows[0].cells.length;
      fresh.appendChild(tr);
    }
    for (const r of rows) fresh.appendChild(build(r));
    table.replaceChild(fresh, body);
  }

  function usageOf(c) {
    // A cloudlet's usage is GetCloudletResourceUsage's record, whose "usage" holds the figures.
    const u = c.usage && typeof c.usage.usage === 'object' && c.usage.usage !== null ? c.usage.usage : c.usage;
    return u && typeof u === 'object' ? Object.entries(u) : [];
  }

  function renderState(records) {
    const of = (kind) => records.filter((r) => r && r.kind === kind);
    const cloudlets = of('Cloudlet');
    const apps = of('App');
    const instances = of('AppInstance');
    $('n-cloudlets').textContent = cloudlets.length;
    $('n-apps').textContent = apps.length;
    $('n-instances').textContent = instances.length;
    $('n-ready').textContent = instances.filter((i) => i.state === 'Ready').length;

    fill($('cloudlets'), cloudlets, 'no cloudlets', (c) => {
      const tr = el('tr');
      const name = cell(tr, keyText(c.key), 'key');
      if (c.physical_name) name.appendChild(el('span', 'sub', c.physical_name));
      cell(tr, c.region || '');
      cell(tr, '').appendChild(badge(c.state));
      const loc = c.location || {};
      cell(tr, typeof loc.latitude === 'number' ? `${loc.latitude.toFixed(4)}, ${loc.longitude.toFixed(4)}` : '', 'mono');
      cell(tr, c.flavor ? c.flavor.name : '');
      const usage = cell(tr, '').appendChild(el('div', 'chips'));
      for (const [k, v] of usageOf(c)) {
        const chip = el('span', 'chip');
        chip.appendChild(el('span', 'chip-key', k));
        chip.appendChild(el('span', 'chip-value', typeof v === 'object' ? JSON.stringify(v) : v));
        usage.appendChild(chip);
      }
      return tr;
    });

    fill($('apps'), apps, 'no apps yet', (a) => {
      const tr = el('tr');
      cell(tr, keyText(a.key), 'key');
      cell(tr, a.key ? a.key.version : '', 'mono');
      cell(tr, a.region || '');
      cell(tr, a.deployment || '');
      cell(tr, a.image_path || '', 'mono clip').title = a.image_path || '';
      return tr;
    });

    fill($('instances'), instances, 'no instances yet', (i) => {
      const tr = el('tr');
      cell(tr, keyText(i.key), 'key');
      cell(tr, appText(i.app_key));
      cell(tr, i.key ? keyText(i.key.cloudlet_key) : '');
      cell(tr, i.region || '');
      cell(tr, '').appendChild(badge(i.state));
      return tr;
    });
  }

  function statusTone(status) {
    if (status === null || status === undefined) return 'grey';
    if (status >= 500) return 'red';
    if (status >= 400) return 'amber';
    return 'green';
  }

  function bodyBlock(title, text, bytes) {
    const box = el('div', 'body');
    box.appendChild(el('div', 'body-title', bytes ? `${title} (cut, ${bytes} bytes in all)` : title));
    box.appendChild(el('pre', null, text === '' ? '(empty)' : pretty(text)));
    return box;
  }

  // JSON bodies indented; a stream of JSON lines line by line; anything else as it is.
  function pretty(text) {
    try {
      return JSON.stringify(JSON.parse(text), null, 2);
    } catch (_) {
      return text;
    }
  }

  function renderRequests(records) {
    $('n-requests').textContent = records.length;
    // Written as their replies end; numbered in the order they came.
    const newest = records.slice().sort((a, b) => b.seq - a.seq);
    const table = $('requests');
    const fresh = document.createElement('tbody');
    if (newest.length === 0) {
      const tr = el('tr', 'empty');
      cell(tr, 'no requests yet').colSpan = 5;
      fresh.appendChild(tr);
    }
    for (const r of newest) {
      const tr = el('tr', 'request');
      tr.tabIndex = 0;
      const t = typeof r.time === 'string' ? r.time.replace(/^.*T/, '').replace(/Z$/, '') : '';
      cell(tr, t, 'mono');
      cell(tr, r.method === null ? '-' : r.method, 'method');
      const path = cell(tr, r.path === null ? '-' : r.path, 'mono path');
      if (r.fault) path.appendChild(el('span', 'badge red', 'fault ' + r.fault));
      cell(tr, '').appendChild(el('span', 'badge ' + statusTone(r.status), r.status === null ? 'no reply' : r.status));
      cell(tr, typeof r.duration_ms === 'number' ? r.duration_ms.toFixed(1) + ' ms' : '', 'num mono');
      fresh.appendChild(tr);
      const detail = el('tr', 'detail');
      detail.hidden = !open.has(r.seq);
      const td = cell(detail, '');
      td.colSpan = 5;
      td.appendChild(bodyBlock('request', r.request || '', r.request_bytes));
      td.appendChild(bodyBlock('reply', r.reply || '', r.reply_bytes));
      fresh.appendChild(detail);
      const toggle = () => {
        detail.hidden = !detail.hidden;
        if (detail.hidden) open.delete(r.seq);
        else open.add(r.seq);
      };
      tr.addEventListener('click', toggle);
      tr.addEventListener('keydown', (ev) => {
        if (ev.key === 'Enter' || ev.key === ' ') {
          ev.preventDefault();
          toggle();
        }
      });
    }
    table.replaceChild(fresh, table.tBodies[0]);
  }

  function setStatus(state, text) {
    const s = $('status');
    s.dataset.state = state;
    s.textContent = text;
  }

  async function get(path) {
    const reply = await fetch(path, {
      headers: {Authorization: 'Bearer ' + token},
      cache: 'no-store',
      credentials: 'omit',
      referrerPolicy: 'no-referrer',
    });
    if (reply.status === 401) throw new Refused();
    if (!reply.ok) throw new Error(`${path}: HTTP ${reply.status}`);
    return reply.text();
  }

  async function poll() {
    timer = null;
    if (!token) return;
    try {
      const [state, requests] = await Promise.all([get('state'), get('requests')]);
      if (!token) return;
      if (state !== shown.state) {
        renderState(JSON.parse(state));
        shown.state = state;
      }
      if (requests !== shown.requests) {
        renderRequests(JSON.parse(requests));
        shown.requests = requests;
      }
      showState();
      setStatus('live', 'live · ' + new Date().toLocaleTimeString());
    } catch (err) {
      if (err instanceof Refused) {
        forget('The emulator refused this token.');
        return;
      }
      setStatus('error', err instanceof TypeError ? 'emulator not reachable' : String(err.message || err));
    }
    if (token && timer === null) timer = setTimeout(poll, POLL_MS);
  }

  function showState() {
    $('login').hidden = true;
    $('state').hidden = false;
    $('forget').hidden = false;
  }

  function forget(message) {
    token = null;
    sessionStorage.removeItem(TOKEN_KEY);
    if (timer !== null) clearTimeout(timer);
    timer = null;
    shown = {state: null, requests: null};
    $('state').hidden = true;
    $('forget').hidden = true;
    $('login').hidden = false;
    const error = $('login-error');
    error.hidden = !message;
    error.textContent = message || '';
    setStatus('idle', 'not connected');
    $('token').focus();
  }

  function start(given) {
    token = given;
    sessionStorage.setItem(TOKEN_KEY, token);
    $('login-error').hidden = true;
    setStatus('idle', 'connecting');
    if (timer !== null) clearTimeout(timer);
    poll();
  }

  document.addEventListener('DOMContentLoaded', () => {
    $('origin').textContent = location.host;
    $('login').addEventListener('submit', (ev) => {
      ev.preventDefault();
      const field = $('token');
      const given = field.value.trim();
      field.value = '';
      if (given) start(given);
    });
    $('forget').addEventListener('click', () => forget(''));
    if (token) start(token);
    else forget('');
  });
})();
