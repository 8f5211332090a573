// The console's account pages: signing in with the account key, the owner's
// sessions and machines in one list, and a machine's page (browse its
// folders, start a session in one, wake a saved one). Folder names and all a
// machine prints may come from an agent: they reach the page as text
// (textContent through app.js's el and visible), never as markup.
'use strict';
window.qelAccount = (() => {
  const $ = (id) => document.getElementById(id);
  const refreshEvery = 5000;  // the list follows hosts and agents coming and going
  let ui = null;              // app.js's helpers: call, el, visible, notice, setToken
  let machineId = 0;
  let listing = null;         // the folder shown on the machine page
  let shownIds = '';          // the list's rows, so a refresh updates them in place
  const rows = new Map();     // id -> its row's parts

  const onOff = (b) => (b ? 'online' : 'offline');
  const agentWord = (s) => (s.agent_online ? 'agent online' : s.joined ? 'agent joined' : 'no agent joined');
  const joinPath = (dir, name) => (dir.endsWith('/') ? dir + name : `${dir}/${name}`);
  const machineName = (m) => String(m.host_info || '').split(' (')[0] || m.name;

  async function machineCall(op, args) {
    return ui.call('POST', `session/${machineId}/machine`, {op, args});
  }

  // ---- sign-in and sign-out

  async function signIn(ev) {
    ev.preventDefault();
    const input = $('account-key');
    const key = input.value;
    if (!key) return;
    $('account-go').disabled = true;
    try {
      const r = await ui.call('POST', 'account/signin', {key});
      input.value = '';  // the key stays nowhere on the page
      ui.setToken(r.token);
      if (location.hash === '#account') location.reload();
      else location.hash = 'account';
    } catch (err) {
      ui.notice(`Sign-in refused: ${err.message}`);
      input.focus();
    } finally {
      $('account-go').disabled = false;
    }
  }

  async function signOut() {
    try {
      await ui.call('POST', 'signout');
    } catch (err) {
      if (err.status !== 401) return ui.notice(`Could not sign out: ${err.message}`);
    }
    history.replaceState(null, '', location.pathname);
    location.reload();
  }

  // ---- the owner's list

  function rowFor(s) {
    const li = ui.el('li', s.kind === 'machine' ? 'machine' : 'owned');
    const a = ui.el('a');
    const facts = ui.el('span', 'note');
    li.append(a, document.createTextNode(' '), facts);
    return {li, a, facts};
  }

  function fillRow(row, s, byId) {
    if (s.kind === 'machine') {
      row.a.href = `#machine=${s.id}`;
      row.a.textContent = ui.visible(`Machine ${machineName(s)}`);
      row.facts.textContent = ui.visible(`\u00b7 ${onOff(s.host_online)} \u00b7 ${s.folder || s.host_info}`);
    } else {
      row.a.href = `#session=${s.id}`;
      row.a.textContent = ui.visible(s.name);
      const on = byId.get(s.machine);
      const parts = [`host ${onOff(s.host_online)}`, agentWord(s)];
      if (s.group) parts.push(`group ${s.group}`);
      if (s.folder) parts.push(s.folder);
      if (on) parts.push(`on ${machineName(on)}`);
      row.facts.textContent = ui.visible(`\u00b7 ${parts.join(' \u00b7 ')}`);
    }
  }

  function renderList(r) {
    const byId = new Map(r.sessions.map((s) => [s.id, s]));
    // Machines first, then sessions, newest first within each.
    const ordered = [...r.sessions.filter((s) => s.kind === 'machine'), ...r.sessions.filter((s) => s.kind !== 'machine')];
    const ids = ordered.map((s) => s.id).join(',');
    const ul = $('owner-list');
    if (ids !== shownIds) {  // rebuilt only when rows come or go, so the keyboard's place stays
      rows.clear();
      ul.replaceChildren();
      for (const s of ordered) {
        const row = rowFor(s);
        rows.set(s.id, row);
        ul.append(row.li);
      }
      if (!ordered.length) ul.append(ui.el('li', 'note', 'No sessions or machines yet: start qel-host -key <your key>.'));
      shownIds = ids;
    }
    for (const s of ordered) fillRow(rows.get(s.id), s, byId);
    const until = new Date(r.expires_at * 1000).toLocaleString();
    $('account-facts').textContent = ui.visible(`Signed in as ${r.owner} until ${until}.`);
  }

  async function refresh(render) {
    for (;;) {
      try {
        const r = await ui.call('GET', 'account');
        render(r);
        ui.notice('');
      } catch (err) {
        if (err.status === 401) {
          ui.notice(err.message);
          return location.reload();
        }
        ui.notice('The relay cannot be reached; trying again\u2026');
      }
      await new Promise((done) => setTimeout(done, refreshEvery));
    }
  }

  // ---- a machine's page

  function showResult(text, opened) {
    const box = $('machine-result');
    box.replaceChildren();
    if (text) box.append(ui.el('pre', 'lines', text));
    if (opened) {
      const a = ui.el('a', 'open-session', `Open the session ${opened.name}`);
      a.href = `#session=${opened.id}`;
      box.append(a);
      a.focus();
    }
  }

  function renderListing(l) {
    listing = l;
    $('browse-path').value = l.path;
    $('start-dir').textContent = ui.visible(l.path);
    const n = (l.entries || []).length;
    $('browse-where').textContent = ui.visible(`${l.path}: ${n} ${n === 1 ? 'entry' : 'entries'}` +
      (l.more ? `, and ${l.more} more not shown` : ''));
    const ul = $('entries');
    ul.replaceChildren();
    const open = (path) => () => browse(path);
    if (l.parent && l.parent !== l.path) {
      const li = ui.el('li');
      const up = ui.el('button', 'dir', '.. (parent folder)');
      up.type = 'button';
      up.addEventListener('click', open(l.parent));
      li.append(up);
      ul.append(li);
    }
    for (const e of l.entries || []) {
      const li = ui.el('li');
      if (e.dir) {
        const b = ui.el('button', 'dir', `${e.name}/`);
        b.type = 'button';
        b.setAttribute('aria-label', ui.visible(`Open folder ${e.name}`));
        b.addEventListener('click', open(joinPath(l.path, e.name)));
        li.append(b);
      } else {
        li.append(ui.el('span', 'file', `${e.name} (${e.size} bytes)`));
      }
      ul.append(li);
    }
  }

  async function browse(path) {
    const args = path ? [path] : [];
    if ($('browse-hidden').checked) args.push('-a');
    $('browse-where').textContent = 'Reading the folder\u2026';
    try {
      const r = await machineCall('ls', args);
      if (r.exit_code !== 0) {
        $('browse-where').textContent = ui.visible(`Cannot open ${path}: ${r.output}`);
        return;
      }
      renderListing(JSON.parse(r.output));
    } catch (err) {
      $('browse-where').textContent = ui.visible(`Cannot browse: ${err.message}`);
    }
  }

  async function startHere(ev) {
    ev.preventDefault();
    if (!listing) return;
    const button = $('start');
    button.disabled = true;
    showResult('Starting the session (this takes up to a quarter of a minute)\u2026');
    try {
      const r = await machineCall('start', [listing.path, $('start-name').value.trim(), $('start-group').value.trim(),
        $('start-mode').value]);
      if (r.exit_code !== 0) return showResult(`The session did not start (exit ${r.exit_code}):\n${r.output}`);
      let started = {};
      try { started = JSON.parse(r.output); } catch { /* the text is shown as it came */ }
      showResult(`Started ${started.name || ''}; pairing code ${started.code || '?'}`,
        r.session ? {id: r.session, name: started.name || ''} : null);
    } catch (err) {
      showResult(`Could not start: ${err.message}`);
    } finally {
      button.disabled = false;
    }
  }

  async function wake(s) {
    showResult(`Waking ${s.name}\u2026`);
    try {
      const r = await machineCall('wake', [s.folder, s.name]);
      if (r.exit_code !== 0) return showResult(`Could not wake ${s.name} (exit ${r.exit_code}):\n${r.output}`);
      showResult(`Woke ${s.name}: it connects in a moment.`, {id: r.session || s.id, name: s.name});
    } catch (err) {
      showResult(`Could not wake ${s.name}: ${err.message}`);
    }
  }

  let savedIds = '';
  function renderMachine(r) {
    const m = r.sessions.find((s) => s.id === machineId && s.kind === 'machine');
    if (!m) {
      $('machine-title').textContent = 'Machine not found';
      $('machine-facts').textContent = 'It is not one of this account\'s machines, or its daemon has ended.';
      return;
    }
    $('machine-title').textContent = ui.visible(`Machine ${machineName(m)}`);
    $('machine-facts').textContent = ui.visible(`${m.host_info} \u00b7 daemon ${onOff(m.host_online)}`);
    // What can be woken: this computer's sessions whose host is not running.
    const saved = r.sessions.filter((s) => s.machine === machineId && !s.host_online && s.folder);
    const ids = saved.map((s) => s.id).join(',');
    if (ids === savedIds) return;
    savedIds = ids;
    const ul = $('saved');
    ul.replaceChildren();
    if (!saved.length) ul.append(ui.el('li', 'note', 'None asleep: every session of this machine is running.'));
    for (const s of saved) {
      const li = ui.el('li');
      li.append(ui.el('span', '', `${s.name} \u00b7 ${s.folder} `));
      const b = ui.el('button', '', 'Wake');
      b.type = 'button';
      b.setAttribute('aria-label', ui.visible(`Wake ${s.name}`));
      b.addEventListener('click', () => wake(s));
      li.append(b);
      ul.append(li);
    }
  }

  // ---- what app.js calls

  function init(helpers) {
    ui = helpers;
    $('account-signin').addEventListener('submit', signIn);
    $('signout').addEventListener('click', signOut);
    $('browse').addEventListener('submit', (ev) => { ev.preventDefault(); browse($('browse-path').value.trim()); });
    $('browse-hidden').addEventListener('change', () => browse(listing ? listing.path : ''));
    $('start-form').addEventListener('submit', startHere);
    window.addEventListener('hashchange', () => {
      if (/^#(account|machine=\d+)$/.test(location.hash)) location.reload();
    });
  }

  function signedIn(me) {
    $('account-bar').hidden = false;
    ui.setToken(me.token);
  }

  function show(hash) {
    machineId = Number(hash.get('machine')) || 0;
    if (machineId) {
      $('machine').hidden = false;
      browse('');
      refresh(renderMachine);
    } else {
      $('account').hidden = false;
      refresh(renderList);
    }
  }

  return {init, signedIn, show};
})();
