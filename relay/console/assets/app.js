// The console page: signs in with the one-time link, then follows the
// session's events and sends the user's requests. Everything the agent or
// the host wrote reaches the page as text (textContent), never as markup.
'use strict';
(() => {
  const api = '../v1/console/';
  const $ = (id) => document.getElementById(id);
  const modeNames = {plan: 'plan mode (read only, plan first)', ask: 'always ask',
    edits: 'accept edits in this directory', full: 'full access'};
  const titles = {read: 'Read', write: 'Write', edit: 'Update', bash: 'Bash', 'bg-wait': 'Wait',
    'pull-img': 'Image', context: 'Context'};

  let token = '';        // sent with every call that changes something
  let sessionId = 0;
  let after = 0;         // the last event shown
  let hostMode = '';
  let pending = [];      // files to send with the next message
  const blocks = new Map();  // request id -> its activity block
  const asks = new Map();    // question id -> its card

  // Control characters show as their pictures, and the characters that
  // reorder or hide text (C1 controls, bidi marks and overrides, zero-width
  // and invisible ones, tags) as <U+XXXX>, as the terminal shows them: nothing
  // the agent prints can hide text, move the cursor, or make a command it
  // asks to run read otherwise on the page than it runs.
  const hidden = /[\u0080-\u009f\u061c\u200b-\u200f\u2028-\u202e\u2060-\u2064\u2066-\u2069\ufeff\ufff9-\ufffb\u{e0000}-\u{e007f}]/gu;
  const visible = (s) => String(s ?? '')
    .replace(/[\u0000-\u0008\u000b-\u001f\u007f]/g,
      (c) => String.fromCharCode(c === '\u007f' ? 0x2421 : 0x2400 + c.charCodeAt(0)))
    .replace(hidden, (c) => `<U+${c.codePointAt(0).toString(16).toUpperCase().padStart(4, '0')}>`);

  function el(tag, cls, text) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = visible(text);
    return e;
  }

  function notice(text) {
    $('notice').textContent = text ? visible(text) : '';
    $('notice').hidden = !text;
  }

  async function call(method, path, body) {
    const init = {method, credentials: 'same-origin', cache: 'no-store', headers: {}};
    if (method !== 'GET') {
      init.headers['Content-Type'] = 'application/json';
      init.headers['X-QEL-Console'] = token;
      init.body = JSON.stringify(body || {});
    }
    const r = await fetch(api + path, init);
    const text = await r.text();
    if (!r.ok) {
      const e = new Error(text.trim() || String(r.status));
      e.status = r.status;
      throw e;
    }
    return text ? JSON.parse(text) : {};
  }

  // ---- text as the terminal shows it: light markdown, built as elements

  function inline(parent, line) {
    // `code` first, then **bold**, as the terminal does.
    const parts = line.split(/`([^`]+)`/);
    parts.forEach((part, i) => {
      if (i % 2 === 1) return parent.append(el('code', '', part));
      const bold = part.split(/\*\*([^*]+)\*\*/);
      bold.forEach((b, j) => parent.append(j % 2 === 1 ? el('strong', '', b) : document.createTextNode(visible(b))));
    });
  }

  function markdown(text) {
    const out = el('div', 'md');
    let fence = null;
    for (const line of String(text).replace(/\n+$/, '').split('\n')) {
      if (line.trim().startsWith('```')) {
        if (fence) { fence = null; } else { fence = el('pre', 'code'); out.append(fence); }
        continue;
      }
      if (fence) { fence.append(document.createTextNode(visible(line) + '\n')); continue; }
      const heading = /^(#{1,6})\s+(.*)$/.exec(line);
      const bullet = /^(\s*)[-*]\s+(.*)$/.exec(line);
      const p = el('p', heading ? 'heading' : '');
      if (heading) inline(p, heading[2]);
      else if (bullet) inline(p, bullet[1] + '\u2022 ' + bullet[2]);
      else inline(p, line);
      out.append(p);
    }
    return out;
  }

  // ---- summaries of an operation, as the terminal's activity block

  const firstLine = (s) => {
    const t = String(s ?? '').trim();
    const n = t.indexOf('\n');
    return n < 0 ? t : t.slice(0, n) + ' \u2026';
  };
  function preview(text, n) {
    const lines = String(text ?? '').replace(/\n+$/, '').split('\n');
    if (lines.length === 1 && lines[0] === '') return [];
    return lines.length > n ? [...lines.slice(0, n), `\u2026 +${lines.length - n} lines`] : lines;
  }
  function bashSummary(output, code) {
    const lines = String(output ?? '').replace(/\n+$/, '').split('\n');
    let out = String(output ?? '').trim() === '' ? ['(no output)']
      : lines.length > 4 ? [`\u2026 +${lines.length - 4} lines`, ...lines.slice(-4)] : lines;
    if (code !== 0) out = [...out, `exit ${code}`];
    return out;
  }
  function editPreview(text, max) {
    const out = [];
    let state = 'out';
    for (const line of String(text ?? '').split('\n')) {
      if (state === 'out' && line === '<<<<<<< OLD') state = 'old';
      else if (state === 'old' && line === '=======') state = 'new';
      else if (state === 'new' && line === '>>>>>>> NEW') state = 'out';
      else if (state === 'old') out.push(['del', '- ' + line]);
      else if (state === 'new') out.push(['add', '+ ' + line]);
    }
    return out.length > max ? [...out.slice(0, max), ['', `\u2026 +${out.length - max} diff lines`]] : out;
  }

  // ---- the log

  function add(item) {
    const log = $('log');
    const atEnd = window.innerHeight + window.scrollY >= document.body.scrollHeight - 40;
    log.append(item);
    if (atEnd) item.scrollIntoView({block: 'end'});
    return item;
  }

  function agentText(text) {
    if (!String(text ?? '').trim()) return;
    const li = el('li', 'agent');
    li.append(el('span', 'who', 'Agent'), markdown(text));
    add(li);
  }

  function lines(parent, list, cls) {
    const pre = el('pre', cls || 'lines');
    for (const l of list) {
      if (Array.isArray(l)) pre.append(el('span', l[0], l[1]), document.createTextNode('\n'));
      else pre.append(document.createTextNode(visible(l) + '\n'));
    }
    if (list.length) parent.append(pre);
  }

  function onOp(e) {
    if (e.say) agentText(e.say);
    const op = e.op;
    if (op === 'say' || op === 'wait' || op === 'bye') agentText(e.stdin);
    if (!titles[op]) return;
    const args = (e.args || []).join(' ');
    let title = titles[op];
    if (op === 'bash' && args.includes('-bg')) title = 'Bash (background)';
    const detail = op === 'bash' ? firstLine(e.stdin) : args;
    const li = el('li', 'op running');
    const head = el('div', 'op-head');
    head.append(el('strong', 'op-title', title), document.createTextNode(' '), el('span', 'op-detail', detail));
    const state = el('span', 'op-state', ' (running)');
    head.append(state);
    li.append(head);
    blocks.set(e.id, {li, state, op, stdin: e.stdin || '', title: head.firstChild});
    add(li);
  }

  function onResult(e) {
    const b = blocks.get(e.id);
    if (!b) return;
    const code = e.exit_code || 0;
    const out = e.output || '';
    b.li.classList.remove('running');
    b.state.textContent = code === 0 ? '' : ` (failed, exit ${code})`;
    if (code !== 0) b.li.classList.add('failed');
    let body = [];
    if (code === 126 && out.startsWith('[DENIED]')) {
      b.title.textContent = 'Denied';
      body = [out];
    } else if (b.op === 'read') {
      body = [out.includes('[unchanged since') ? 'unchanged since last read'
        : out.startsWith('error:') ? firstLine(out)
        : e.numbered > 0 ? `read ${e.numbered} lines` : `listed ${e.lines} entries`];
    } else if (b.op === 'write') {
      body = [firstLine(out), ...preview(b.stdin, 4)];
    } else if (b.op === 'edit') {
      body = [...String(out).replace(/\n+$/, '').split('\n'), ...(code === 0 ? editPreview(b.stdin, 10) : [])];
    } else if (b.op === 'bash' || b.op === 'bg-wait') {
      body = bashSummary(e.output_tail ? out + '\n\u2026\n' + e.output_tail : out, code);
    } else if (b.op === 'context') {
      body = ['shared your agent instructions and skill list'];
    } else {
      body = String(out).trim().split('\n');
    }
    lines(b.li, body);
  }

  function onUser(e) {
    const li = el('li', 'user');
    li.append(el('span', 'who', e.source === 'web' ? 'You (web console)' : 'You (terminal)'));
    li.append(el('p', 'text', e.text || ''));
    if (Array.isArray(e.files) && e.files.length) li.append(el('p', 'files', 'Attached: ' + e.files.join(', ')));
    add(li);
  }

  function answerButton(label, send, cls) {
    const b = el('button', cls || '', label);
    b.type = 'button';
    b.addEventListener('click', send);
    return b;
  }

  function onAsk(e) {
    if (asks.has(e.ask_id)) return;
    const li = el('li', 'ask open');
    li.append(el('strong', 'ask-title', e.title || 'Question'));
    const kind = e.ask_kind;
    if (kind === 'plan' || kind === 'confirm') li.append(markdown(e.text || ''));
    else if (String(e.text || '').trim()) lines(li, preview(e.text, 8), 'lines ask-text');
    const form = el('div', 'ask-answers');
    const reason = el('input');
    reason.type = 'text';
    const reply = (decision, withText) => () => answer(e.ask_id, decision, withText ? reason.value : '');
    if (kind === 'approval') {
      reason.placeholder = 'reason (with Deny)';
      reason.setAttribute('aria-label', 'Reason for denying');
      form.append(answerButton('Allow', reply('allow')),
        answerButton('Always (switch to full access)', reply('always')), reason,
        answerButton('Deny', reply('deny', true), 'danger'));
    } else if (kind === 'plan') {
      reason.placeholder = 'feedback (with Reject)';
      reason.setAttribute('aria-label', 'Feedback on the plan');
      form.append(answerButton('Approve', reply('approve')), reason, answerButton('Reject', reply('reject', true), 'danger'));
    } else {
      const options = Array.isArray(e.options) && e.options.length ? e.options : ['yes', 'no'];
      for (const o of options) form.append(answerButton(String(o), () => answer(e.ask_id, String(o), '')));
      reason.placeholder = 'or type an answer';
      reason.setAttribute('aria-label', 'Your answer');
      form.append(reason, answerButton('Answer', () => reason.value.trim() && answer(e.ask_id, reason.value.trim(), '')));
    }
    li.append(form);
    const settled = el('p', 'settled');
    settled.hidden = true;
    li.append(settled);
    asks.set(e.ask_id, {li, form, settled});
    add(li);
  }

  function onAnswer(e) {
    const a = asks.get(e.ask_id);
    const text = `Answered: ${e.decision}${e.text ? ': ' + e.text : ''} (${e.by})`;
    if (!a) return add(el('li', 'note', text));
    a.li.classList.remove('open');
    a.form.remove();
    a.settled.textContent = visible(text);
    a.settled.hidden = false;
  }

  function onSettings(e) {
    hostMode = e.mode;
    $('mode').value = hostMode;
    $('mode-note').textContent = '';
    add(el('li', 'note', 'Permissions: ' + (modeNames[e.mode] || e.mode)));
  }

  function render(e) {
    if (!e || typeof e !== 'object') return;
    switch (e.kind) {
      case 'op': return onOp(e);
      case 'result': return onResult(e);
      case 'user': return onUser(e);
      case 'ask': return onAsk(e);
      case 'answer': return onAnswer(e);
      case 'settings': return onSettings(e);
      case 'system': return add(el('li', 'note', e.text || ''));
      case 'feedback': return add(el('li', 'note', 'Feedback: ' + (e.content || '')));
    }
  }

  function presence(r) {
    const on = (b) => (b ? 'online' : 'offline');
    $('presence').textContent = r.closed ? 'Session ended'
      : `Host ${on(r.host_online)} \u00b7 Agent ${on(r.agent_online)}`;
    document.body.classList.toggle('ended', !!r.closed);
  }

  // ---- sending

  async function send(action, body) {
    try {
      notice('');
      return await call('POST', `session/${sessionId}/${action}`, body);
    } catch (err) {
      notice(`Could not send: ${err.message}`);
      throw err;
    }
  }

  // ---- the joined agents: one entry per join, each revoked alone

  const when = (t) => (t ? new Date(t * 1000).toLocaleString() : 'unknown');

  async function showAgents() {
    let r;
    try {
      r = await call('GET', `session/${sessionId}/agents`);
    } catch { return; }  // the list stays as it was; the events' notice says when the relay is away
    const ul = $('agent-list');
    ul.replaceChildren(...r.agents.map((a) => {
      const li = el('li', a.revoked ? 'revoked' : '',
        `Agent ${a.id} · joined ${when(a.joined_at)} · last seen ${when(a.last_seen_at)} · ` +
        `${a.user_agent ? a.user_agent : 'no user agent'}${a.revoked ? ' · revoked' : ''} `);
      li.dataset.agent = a.id;
      if (!a.revoked) li.append(answerButton('Revoke', () => revokeAgent(a.id), 'danger'));
      return li;
    }));
    if (!r.agents.length) ul.append(el('li', 'note', 'No agent has joined yet.'));
  }

  function revokeAgent(id) {
    if (!window.confirm(`Revoke agent ${id}? Its token stops at once and the pairing code changes; the other agents go on.`)) return;
    send('revoke-agent', {agent: id}).then((r) => {
      if (r.code) $('code').textContent = visible(r.code);
      add(el('li', 'note', `Agent ${id} revoked${r.code ? `; new pairing code ${r.code}` : ''}`));
      showAgents();
    }, () => {});
  }

  function answer(askId, decision, text) {
    send('answer', {ask_id: askId, decision, text}).catch(() => {});
  }

  const base64 = (file) => new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => resolve(String(r.result).replace(/^[^,]*,/, ''));
    r.onerror = () => reject(r.error);
    r.readAsDataURL(file);
  });

  function showPending() {
    const ul = $('attachments');
    ul.replaceChildren();
    pending.forEach((f, i) => {
      const li = el('li', '', `${f.name || 'pasted image'} (${f.size} bytes) `);
      li.append(answerButton('Remove', () => { pending.splice(i, 1); showPending(); }));
      ul.append(li);
    });
  }

  function attach(files) {
    for (const f of files) pending.push(f);
    showPending();
  }

  async function submit(ev) {
    ev.preventDefault();
    const text = $('message').value;
    if (!text.trim() && !pending.length) return;
    $('send').disabled = true;
    try {
      const files = [];
      for (const f of pending) {
        const name = f.name || `pasted-${Date.now()}.${(f.type.split('/')[1] || 'bin')}`;
        files.push({name, data: await base64(f)});
      }
      await send('input', {stdin: text, files});
      $('message').value = '';
      pending = [];
      showPending();
    } catch { /* the notice says why; the message stays to send again */ } finally {
      $('send').disabled = false;
    }
  }

  function wire() {
    window.qelAccount.init({call, el, visible, notice, setToken: (t) => { token = t; }});
    $('compose').addEventListener('submit', submit);
    $('message').addEventListener('keydown', (ev) => {
      if (ev.key === 'Enter' && !ev.shiftKey && !ev.isComposing) { ev.preventDefault(); $('compose').requestSubmit(); }
    });
    $('files').addEventListener('change', (ev) => { attach(ev.target.files); ev.target.value = ''; });
    // Files dropped or pasted anywhere on the page join the message: a drop
    // beside the form would otherwise open the file in place of the console,
    // and a screenshot pasted with the focus elsewhere would be lost.
    const composing = () => !$('session').hidden && !document.body.classList.contains('ended');
    const hasFiles = (dt) => !!dt && Array.from(dt.types || []).includes('Files');
    const drop = $('compose');
    document.addEventListener('dragover', (ev) => {
      if (!hasFiles(ev.dataTransfer)) return;
      ev.preventDefault();
      if (composing()) drop.classList.add('dropping');
    });
    document.addEventListener('dragleave', (ev) => { if (!ev.relatedTarget) drop.classList.remove('dropping'); });
    document.addEventListener('drop', (ev) => {
      if (!hasFiles(ev.dataTransfer)) return;
      ev.preventDefault();
      drop.classList.remove('dropping');
      if (composing()) attach(ev.dataTransfer.files);
    });
    document.addEventListener('paste', (ev) => {
      if (!composing() || !ev.clipboardData || !ev.clipboardData.files.length) return;
      ev.preventDefault();
      attach(ev.clipboardData.files);
    });
    $('mode').addEventListener('change', () => {
      const wanted = $('mode').value;
      $('mode').value = hostMode;  // the host's mode shows until the host confirms the change
      $('mode-note').textContent = `asked for ${wanted}\u2026`;
      send('settings', {mode: wanted}).catch(() => { $('mode-note').textContent = ''; });
    });
    $('stop').addEventListener('click', () => send('stop').catch(() => {}));
    $('rotate').addEventListener('click', () => send('rotate').then((r) => { $('code').textContent = visible(r.code); },
      () => {}));
    $('revoke').addEventListener('click', () => {
      if (!window.confirm('Revoke every agent\'s access? Their tokens stop at once and the pairing code changes.')) return;
      send('revoke').then((r) => {
        $('code').textContent = visible(r.code);
        add(el('li', 'note', `Agent access revoked (${r.revoked} token${r.revoked === 1 ? '' : 's'}); new pairing code ${r.code}`));
        showAgents();
      }, () => {});
    });
    $('end').addEventListener('click', () => {
      if (window.confirm('End this session? The agent can no longer reach this computer through it.'))
        send('end').catch(() => {});
    });
    $('audit').addEventListener('toggle', async () => {
      if (!$('audit').open) return;
      const body = $('audit-body');
      try {
        const r = await call('GET', `session/${sessionId}/audit`);
        const line = (x) => `${new Date(x.at * 1000).toISOString().replace('.000Z', 'Z')}  ${x.what}  ${x.address || '-'}  ${x.detail}`;
        body.replaceChildren(...(r.entries || []).map((x) => el('p', '', line(x))));
      } catch (err) {
        body.replaceChildren(el('p', 'note', err.message));
      }
    });
  }

  const pause = (ms) => new Promise((r) => setTimeout(r, ms));

  async function follow() {
    let failures = 0;
    for (;;) {
      try {
        const r = await call('GET', `session/${sessionId}/events?after=${after}&wait=25`);
        for (const item of r.events) {
          render(item.event);
          after = item.seq;
        }
        presence(r);
        showAgents();  // joins and calls leave no event: the list is read again with each answer
        if (failures) notice('');
        failures = 0;
        if (r.closed && !r.events.length) return;
      } catch (err) {
        if (err.status === 401 || err.status === 404) return showSignIn(err.message);
        failures++;
        notice('The relay cannot be reached; trying again\u2026');
        await pause(Math.min(30000, 1000 * 2 ** Math.min(failures, 5)));
      }
    }
  }

  function showSignIn(why) {
    $('session').hidden = true;
    $('signin').hidden = false;
    notice(why || '');
  }

  function listSessions(sessions) {
    const nav = $('sessions');
    nav.replaceChildren();
    nav.hidden = sessions.length < 2;
    for (const s of sessions) {
      const a = el('a', s.id === sessionId ? 'current' : '', `${s.name}${s.closed ? ' (ended)' : ''}`);
      a.href = `#session=${s.id}`;
      nav.append(a);
    }
  }

  async function start() {
    const hash = new URLSearchParams(location.hash.slice(1));
    const secret = hash.get('login');
    if (secret) {
      // The secret leaves the address bar and the history before anything else.
      history.replaceState(null, '', location.pathname);
      try {
        const r = await call('POST', 'signin', {link: secret});
        token = r.token;
        sessionId = r.session;
        history.replaceState(null, '', `#session=${sessionId}`);
      } catch (err) {
        return showSignIn(`Sign-in refused: ${err.message}`);
      }
    } else {
      sessionId = Number(hash.get('session')) || 0;
    }
    let me;
    try {
      me = await call('GET', 'me');
    } catch (err) {
      return showSignIn(err.status === 401 ? '' : err.message);
    }
    token = me.token;
    if (me.account) {
      // Signed in with the account key: its list and machines are pages of their own.
      window.qelAccount.signedIn(me);
      if (hash.has('account') || hash.has('machine') || (!secret && !hash.get('session'))) {
        $('signin').hidden = true;
        return window.qelAccount.show(hash);
      }
    }
    if (!me.sessions.some((s) => s.id === sessionId)) sessionId = me.sessions.length ? me.sessions[me.sessions.length - 1].id : 0;
    if (!sessionId) return showSignIn('');
    listSessions(me.sessions);
    const s = me.sessions.find((x) => x.id === sessionId);
    $('title').textContent = visible(s.name);
    $('facts').textContent = visible(`${s.host_info}${s.owner ? ' \u00b7 account ' + s.owner : ''}`);
    $('code').textContent = visible(s.code);
    $('signin').hidden = true;
    $('session').hidden = false;
    showAgents();
    follow();
  }

  window.addEventListener('hashchange', () => {
    if (/^#session=\d+$/.test(location.hash) && Number(location.hash.slice(9)) !== sessionId) location.reload();
  });
  wire();
  start();
})();
