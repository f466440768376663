// The geocacher's own page: talks to the qxlinkd that served it, over its own WebSocket. The
// service reads the files (with the same reader and sentences as qxlink), computes what the
// receiver would be given, follows the receiver, sends, reads back and keeps the sites list; this
// script only shows it.
'use strict';

(function () {
  var $ = function (id) { return document.getElementById(id); };

  var TYPE_COLORS = [
    [/traditional/i, '#2e7d32', 'Traditional'], [/multi/i, '#d35400', 'Multi-cache'],
    [/unknown|mystery|puzzle/i, '#1f5fbf', 'Mystery'], [/letterbox/i, '#00838f', 'Letterbox'],
    [/earth/i, '#8d5524', 'EarthCache'], [/virtual/i, '#7b1fa2', 'Virtual'],
    [/event|cito|mega|giga/i, '#c62828', 'Event'], [/wherigo/i, '#ad1457', 'Wherigo'],
    [/webcam/i, '#37474f', 'Webcam'], [/cache/i, '#616161', 'Other cache']
  ];
  var WAYPOINT_COLOR = ['#8a8f8c', 'Waypoint'];
  var GPS_COLOR = '#111111';

  function colorOf(row) {
    if (row.kind !== 'geocache') return WAYPOINT_COLOR;
    for (var i = 0; i < TYPE_COLORS.length; i++) if (TYPE_COLORS[i][0].test(row.type || '')) return TYPE_COLORS[i].slice(1);
    return ['#616161', 'Other cache'];
  }

  // ---- the connection --------------------------------------------------------------------
  var socket = null, nextId = 1, waiting = new Map(), connected = false;

  function connect() {
    return new Promise(function (resolve) {
      socket = new WebSocket((location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/');
      socket.binaryType = 'arraybuffer';
      socket.onopen = function () { connected = true; resolve(true); };
      socket.onmessage = function (e) { onMessage(JSON.parse(e.data)); };
      socket.onclose = function () {
        var was = connected;
        connected = false;
        waiting.forEach(function (w) { w.reject(new Error(lostSentence)); });
        waiting.clear();
        setReceiver({ state: 'lost', sentence: was ? lostSentence : notRunningSentence });
        setBusy(false);
        resolve(false);
      };
    });
  }
  var lostSentence = 'The connection to the Vantrel GPS Link service was lost. Reload the page to connect again.';
  var notRunningSentence = 'The Vantrel GPS Link service is not answering. Start it (qxlinkd), then reload the page.';

  function call(method, params, onEvent, bytes) {
    if (!connected) return Promise.reject(new Error(notRunningSentence));
    var id = nextId++;
    return new Promise(function (resolve, reject) {
      waiting.set(id, { resolve: resolve, reject: reject, onEvent: onEvent });
      socket.send(JSON.stringify({ id: id, method: method, params: params || [] }));
      if (bytes) socket.send(bytes);
    });
  }

  function onMessage(m) {
    if (m.event === 'receiver') { setReceiver(m); return; }
    if (m.event) {
      var w = waiting.get(m.id);
      if (w && w.onEvent) w.onEvent(m);
      return;
    }
    var pending = waiting.get(m.id);
    if (!pending) return;
    waiting.delete(m.id);
    if ('error' in m) pending.reject(new Error(m.error)); else pending.resolve(m.result);
  }

  // ---- state -------------------------------------------------------------------------------
  var file = null;          // { name, items, problems }
  var dry = null;           // { commentLimit, rows }
  var selected = new Set();
  var outcomes = new Map(); // index -> { state, message }
  var gps = null;           // the receiver's waypoints read back
  var receiver = { state: 'connecting' };
  var sort = { key: null, dir: 1 };
  var busy = false;
  var rowsByKey = new Map();

  // ---- the receiver panel -----------------------------------------------------------------
  function setReceiver(r) {
    receiver = r;
    var state = $('receiver-state');
    state.dataset.state = r.state;
    if (r.state === 'ready') {
      state.textContent = 'Ready: ' + r.model + ' is plugged in.' + (r.sentence ? ' ' + r.sentence : '');
      $('receiver-model').textContent = r.model;
      $('receiver-firmware').textContent = r.firmware || 'not told';
      $('receiver-limits').textContent = 'labels up to ' + (r.labelLimit - 1) + ' characters, comments up to ' +
        r.commentLimit + ' characters';
      $('receiver-details').hidden = false;
      if (file && dry && dry.commentLimit !== r.commentLimit) refreshDryRun(r.commentLimit);
    } else {
      state.textContent = r.sentence || '';
      $('receiver-details').hidden = true;
    }
    updateButtons();
  }

  function refreshDryRun(limit) {
    call('DryRun', [limit]).then(function (result) { dry = result; renderTable(); }, showFileError);
  }

  // ---- opening a file ----------------------------------------------------------------------
  function currentLimit() { return receiver.state === 'ready' ? receiver.commentLimit : 799; }

  function openFile(f) {
    if (!f || busy) return;
    window.__qxTimes = { openStarted: performance.now() };
    $('file-status').className = '';
    $('file-status').textContent = 'Reading ' + f.name + '…';
    f.arrayBuffer().then(function (bytes) {
      return call('OpenFile', [f.name, currentLimit()], null, bytes);
    }).then(function (result) {
      file = { name: result.name, items: result.items, problems: result.problems };
      dry = result.dryRun;
      selected = new Set(); outcomes = new Map();
      fillTypes();
      renderTable();
      renderProblems();
      var caches = file.items.filter(function (i) { return i.kind === 'geocache'; }).length;
      $('file-status').textContent = f.name + ': ' + caches + ' geocaches and ' + (file.items.length - caches) +
        ' other waypoints' + (file.problems.length ? '; ' + file.problems.length + ' left out (below).' : '.');
      renderMap(true);
      compare();
      requestAnimationFrame(function () { window.__qxTimes.tableShown = performance.now(); });
    }, showFileError);
  }

  function showFileError(error) {
    $('file-status').className = 'error';
    $('file-status').textContent = error.message;
    window.__qxTimes && (window.__qxTimes.failed = performance.now());
  }

  function renderProblems() {
    var list = $('file-problems');
    list.textContent = '';
    file.problems.forEach(function (p) { var li = document.createElement('li'); li.textContent = p; list.appendChild(li); });
  }

  function fillTypes() {
    var select = $('filter-type'), keep = select.value;
    while (select.options.length > 1) select.remove(1);
    var types = Array.from(new Set(file.items.map(function (i) { return i.type; }))).sort();
    types.forEach(function (t) { select.add(new Option(t, t)); });
    select.add(new Option('What is on my GPS', '\u0000gps'));
    select.value = types.indexOf(keep) >= 0 ? keep : '';
  }

  // ---- the table ---------------------------------------------------------------------------
  function formatPosition(lat, lon) {
    function part(v, pos, neg, width) {
      var a = Math.abs(v), d = Math.floor(a), m = (a - d) * 60;
      if (m >= 59.9995) { d += 1; m = 0; }
      return (v < 0 ? neg : pos) + ' ' + String(d).padStart(width, '0') + '° ' + m.toFixed(3).padStart(6, '0');
    }
    return part(lat, 'N', 'S', 2) + ' ' + part(lon, 'E', 'W', 3);
  }

  function rowData(item) {
    var d = dry && dry.rows[item.index] || {};
    var o = outcomes.get(item.index);
    return {
      key: 'f' + item.index, item: item, code: item.code, title: item.title || '', type: item.type || '',
      difficulty: item.difficulty || '', terrain: item.terrain || '', latitude: item.latitude, longitude: item.longitude,
      label: d.accepted ? d.label : '', commentLength: d.accepted ? d.commentLength : -1, symbolName: d.symbolName || '',
      refusal: d.accepted ? '' : d.refusal, outcome: o ? o.state : '', message: o ? o.message : '', note: item.labelNote
    };
  }

  function gpsData(w, n) {
    return { key: 'g' + n, gps: w, code: '', title: w.label, type: 'On my GPS', difficulty: '', terrain: '',
      latitude: w.latitude, longitude: w.longitude, label: w.label, commentLength: w.comment.length,
      symbolName: w.symbol, outcome: 'on GPS', message: '' };
  }

  function shownRows() {
    var text = $('filter-text').value.trim().toLowerCase(), type = $('filter-type').value;
    var rows = [];
    if (file && type !== '\u0000gps') file.items.forEach(function (i) { if (!type || i.type === type) rows.push(rowData(i)); });
    if (gps && (!type || type === '\u0000gps')) gps.forEach(function (w, n) { rows.push(gpsData(w, n)); });
    if (text) rows = rows.filter(function (r) {
      return (r.code + '\n' + r.title + '\n' + r.label).toLowerCase().indexOf(text) >= 0;
    });
    if (sort.key) {
      var k = sort.key, numeric = ['difficulty', 'terrain', 'latitude', 'commentLength'].indexOf(k) >= 0;
      rows.sort(function (a, b) {
        var c = numeric ? (parseFloat(a[k]) || 0) - (parseFloat(b[k]) || 0)
          : String(a[k]).localeCompare(String(b[k]), undefined, { numeric: true, sensitivity: 'base' });
        return c * sort.dir;
      });
    }
    return rows;
  }

  function cell(tr, text, className) {
    var td = document.createElement('td');
    td.textContent = text;
    if (className) td.className = className;
    tr.appendChild(td);
    return td;
  }

  var OUTCOME_WORDS = { sent: 'sent', refused: 'refused', failed: 'failed', sending: 'sending…', notsent: 'not sent' };

  function setOutcomeCell(td, state, message) {
    td.dataset.state = state || '';
    td.textContent = (OUTCOME_WORDS[state] || state || '') + (message ? ': ' + message : '');
  }

  function renderTable() {
    var body = document.querySelector('#caches tbody');
    var fragment = document.createDocumentFragment();
    rowsByKey = new Map();
    var limit = dry ? dry.commentLimit : 799;
    shownRows().forEach(function (r) {
      var tr = document.createElement('tr');
      tr.dataset.key = r.key;
      if (r.gps) tr.className = 'gps';
      var td = document.createElement('td');
      if (!r.gps) {
        var box = document.createElement('input');
        box.type = 'checkbox';
        box.checked = selected.has(r.item.index);
        box.dataset.index = r.item.index;
        box.setAttribute('aria-label', 'Select ' + r.code + ' ' + r.title);
        td.appendChild(box);
      }
      tr.appendChild(td);
      cell(tr, r.code, 'code');
      cell(tr, r.title, 'title');
      cell(tr, r.type);
      cell(tr, r.difficulty, 'num');
      cell(tr, r.terrain, 'num');
      cell(tr, formatPosition(r.latitude, r.longitude), 'position');
      var label = cell(tr, r.refusal ? '' : r.label, r.refusal ? 'over' : 'label');
      if (r.refusal) label.textContent = r.refusal;
      if (r.note) label.title = r.note;
      var comment = cell(tr, r.commentLength < 0 ? '' : r.gps ? String(r.commentLength) : r.commentLength + ' of ' + limit,
        'num' + (r.commentLength > limit ? ' over' : ''));
      if (!r.gps && dry && dry.rows[r.item.index].accepted) comment.title = dry.rows[r.item.index].comment;
      cell(tr, r.symbolName);
      setOutcomeCell(cell(tr, '', 'outcome'), r.gps ? '' : r.outcome, r.message);
      if (r.gps) tr.lastChild.textContent = 'on my GPS';
      rowsByKey.set(r.key, tr);
      fragment.appendChild(tr);
    });
    body.textContent = '';
    body.appendChild(fragment);
    document.querySelectorAll('#caches th[data-key]').forEach(function (th) {
      if (th.dataset.key === sort.key) th.setAttribute('aria-sort', sort.dir > 0 ? 'ascending' : 'descending');
      else th.removeAttribute('aria-sort');
    });
    updateCount();
  }

  function updateCount() {
    var total = file ? file.items.length : 0;
    $('count').textContent = file ? selected.size + ' of ' + total + ' selected' : 'No file open.';
    updateButtons();
  }

  function updateButtons() {
    var send = $('send');
    send.textContent = 'Send ' + selected.size + ' to GPS';
    send.disabled = busy || selected.size === 0 || receiver.state !== 'ready';
    $('stop').disabled = !sending;
    $('read-back').disabled = busy || receiver.state !== 'ready';
    $('file').disabled = busy;
  }

  function setBusy(on) { busy = on; updateButtons(); }

  // ---- the map -----------------------------------------------------------------------------
  var map = null;

  function renderMap(fit) {
    if (!map) return;
    var points = [];
    if (file) file.items.forEach(function (i) {
      if (!selected.has(i.index)) return;
      var d = dry && dry.rows[i.index];
      points.push({ lat: i.latitude, lon: i.longitude, color: colorOf(i)[0], key: 'f' + i.index,
        name: i.code + (i.title ? ' ' + i.title : '') + (d && d.accepted && d.label !== i.code ? ' (on GPS: ' + d.label + ')' : '') });
    });
    if (gps && $('show-gps').checked) gps.forEach(function (w, n) {
      points.push({ lat: w.latitude, lon: w.longitude, color: GPS_COLOR, ring: true, key: 'g' + n, name: w.label + ' (on my GPS)' });
    });
    map.setPoints(points, fit);
    renderLegend();
  }

  function renderLegend() {
    var seen = new Map();
    if (file) file.items.forEach(function (i) { if (selected.has(i.index)) { var c = colorOf(i); seen.set(c[1], c[0]); } });
    var legend = $('legend');
    legend.textContent = '';
    seen.forEach(function (color, name) {
      var li = document.createElement('li'), i = document.createElement('i');
      i.style.background = color; li.appendChild(i); li.appendChild(document.createTextNode(name)); legend.appendChild(li);
    });
    if (gps && $('show-gps').checked) {
      var li = document.createElement('li'), i = document.createElement('i');
      i.style.border = '2px solid ' + GPS_COLOR; i.style.borderRadius = '50%';
      li.appendChild(i); li.appendChild(document.createTextNode('On my GPS')); legend.appendChild(li);
    }
  }

  // ---- sending -----------------------------------------------------------------------------
  var sending = false;

  function timeLeft(elapsed, done, total) {
    if (done <= 0 || done >= total) return '';
    var s = elapsed / done * (total - done) / 1000;
    return s < 60 ? 'about ' + Math.round(s) + ' s left' : 'about ' + Math.round(s / 60) + ' min left';
  }

  function send() {
    var chosen = file.items.filter(function (i) { return selected.has(i.index); }).map(function (i) { return i.index; });
    var done = 0, started = performance.now();
    chosen.forEach(function (n) { outcomes.delete(n); });
    renderTable();
    sending = true; setBusy(true);
    var progress = $('progress');
    progress.max = chosen.length; progress.value = 0;
    $('send-summary').textContent = 'Sending ' + chosen.length + ' items to the ' + receiver.model + '…';
    $('time-left').textContent = '';
    call('Send', [chosen], function (e) {
      if (e.event !== 'item') return;
      outcomes.set(e.index, { state: e.state, message: e.message || '' });
      var tr = rowsByKey.get('f' + e.index);
      if (tr) setOutcomeCell(tr.lastChild, e.state, e.message);
      if (e.state !== 'sending') {
        done++;
        progress.value = done;
        $('time-left').textContent = timeLeft(performance.now() - started, done, chosen.length);
      }
    }).then(function (r) {
      chosen.forEach(function (n) {
        if (!outcomes.has(n) || outcomes.get(n).state === 'sending') {
          outcomes.set(n, { state: 'notsent', message: '' });
          var tr = rowsByKey.get('f' + n);
          if (tr) setOutcomeCell(tr.lastChild, 'notsent', '');
        }
      });
      $('send-summary').textContent = 'Sent ' + r.sent + ', refused ' + r.refused + ', failed ' + r.failed +
        (r.notSent ? ', not sent ' + r.notSent : '') + '.' + (r.sentence ? ' ' + r.sentence : '');
      $('time-left').textContent = '';
    }, function (error) {
      $('send-summary').textContent = error.message;
    }).then(function () { sending = false; setBusy(false); });
  }

  // ---- reading the receiver back -----------------------------------------------------------
  function readBack() {
    setBusy(true);
    $('read-status').textContent = 'Reading the waypoints on your GPS…';
    call('ReadBack', [], function (e) {
      if (e.event === 'received')
        $('read-status').textContent = 'Received ' + e.count + (e.total ? ' of ' + e.total : '') + ' waypoints…';
    }).then(function (r) {
      gps = r.waypoints;
      $('read-status').textContent = r.complete ? r.waypoints.length + ' waypoints are on your ' + r.model + '.'
        : r.sentence + ' The ' + r.waypoints.length + ' waypoints received before that are shown.';
      $('save-gpx').disabled = gps.length === 0;
      if (file) fillTypes();
      renderTable();
      renderMap(false);
      compare();
    }, function (error) {
      $('read-status').textContent = error.message;
    }).then(function () { setBusy(false); });
  }

  var comparison = null;

  // By the label the receiver stores: what a geocacher checks before leaving.
  function compare() {
    if (!file || !gps || !dry) { $('comparison').hidden = true; $('save-comparison').disabled = true; return; }
    var onGps = new Map();
    gps.forEach(function (w) { onGps.set(w.label.toLowerCase(), w); });
    var inFile = new Map();
    file.items.forEach(function (i) {
      var d = dry.rows[i.index];
      if (d.accepted) inFile.set(d.label.toLowerCase(), { item: i, label: d.label });
    });
    comparison = { onlyFile: [], onlyGps: [], both: [] };
    inFile.forEach(function (f, key) { (onGps.has(key) ? comparison.both : comparison.onlyFile).push(f); });
    onGps.forEach(function (w, key) { if (!inFile.has(key)) comparison.onlyGps.push({ label: w.label, gps: w }); });
    function fill(id, list) {
      var ul = $(id); ul.textContent = '';
      list.forEach(function (e) {
        var li = document.createElement('li');
        li.textContent = e.label + (e.item && e.item.title ? ' — ' + e.item.title : '');
        ul.appendChild(li);
      });
    }
    fill('only-file', comparison.onlyFile); fill('only-gps', comparison.onlyGps); fill('both', comparison.both);
    $('only-file-title').textContent = 'Only in the file (' + comparison.onlyFile.length + ')';
    $('only-gps-title').textContent = 'Only on the receiver (' + comparison.onlyGps.length + ')';
    $('both-title').textContent = 'In both (' + comparison.both.length + ')';
    $('comparison-summary').textContent = file.name + ' against your GPS, by label: ' + comparison.both.length +
      ' in both, ' + comparison.onlyFile.length + ' only in the file, ' + comparison.onlyGps.length + ' only on the receiver.';
    $('comparison').hidden = false;
    $('save-comparison').disabled = false;
  }

  function download(name, text, type) {
    var url = URL.createObjectURL(new Blob([text], { type: type }));
    var a = document.createElement('a');
    a.href = url; a.download = name;
    document.body.appendChild(a); a.click(); a.remove();
    setTimeout(function () { URL.revokeObjectURL(url); }, 10000);
  }

  function csvField(text) { return /[",\r\n]/.test(text) ? '"' + text.replace(/"/g, '""') + '"' : text; }

  function saveComparison() {
    var lines = ['label,where,code,name'];
    function add(list, where) {
      list.forEach(function (e) {
        lines.push([e.label, where, e.item ? e.item.code : '', e.item ? e.item.title || '' : ''].map(csvField).join(','));
      });
    }
    add(comparison.both, 'both'); add(comparison.onlyFile, 'only in the file'); add(comparison.onlyGps, 'only on the receiver');
    download('comparison.csv', lines.join('\r\n') + '\r\n', 'text/csv');
  }

  function saveGpx() {
    call('SaveReceived', []).then(function (text) { download('my-gps.gpx', text, 'application/gpx+xml'); },
      function (error) { $('read-status').textContent = error.message; });
  }

  // ---- sites -------------------------------------------------------------------------------
  function ago(seconds) {
    if (seconds < 60) return 'just now';
    if (seconds < 3600) return Math.round(seconds / 60) + ' min ago';
    return Math.round(seconds / 3600) + ' h ago';
  }

  function renderSites(s) {
    $('sites-status').textContent = s.trusted ? '' : s.problem;
    function list(id, entries, word, method, empty) {
      var ul = $(id); ul.textContent = '';
      if (!entries.length) { var none = document.createElement('li'); none.textContent = empty; ul.appendChild(none); }
      entries.forEach(function (e) {
        var origin = e.origin || e;
        var li = document.createElement('li'), code = document.createElement('code'), button = document.createElement('button');
        code.textContent = origin;
        button.type = 'button'; button.textContent = word;
        button.setAttribute('aria-label', word + ' ' + origin);
        button.addEventListener('click', function () {
          call(method, [origin]).then(renderSites, function (error) { $('sites-status').textContent = error.message; });
        });
        li.appendChild(code);
        if (e.secondsAgo !== undefined) li.appendChild(document.createTextNode(ago(e.secondsAgo)));
        li.appendChild(button);
        ul.appendChild(li);
      });
    }
    list('sites-approved', s.approved, 'Revoke', 'RevokeSite', 'No site may use the receiver yet.');
    list('sites-refused', s.refused, 'Allow', 'AllowSite', 'No site was refused since the service started.');
  }

  function loadSites() {
    if (!connected) return;
    call('ListSites', []).then(renderSites, function (error) { $('sites-status').textContent = error.message; });
  }

  // ---- wiring ------------------------------------------------------------------------------
  function toggleSelection(indexes, on) {
    indexes.forEach(function (n) { if (on) selected.add(n); else selected.delete(n); });
    document.querySelectorAll('#caches tbody input[type=checkbox]').forEach(function (box) {
      box.checked = selected.has(Number(box.dataset.index));
    });
    updateCount();
    renderMap(true);
  }

  function start() {
    map = new window.QxMap($('map'), $('map-label'));
    $('file').addEventListener('change', function (e) { openFile(e.target.files[0]); e.target.value = ''; });
    var drop = $('drop');
    document.addEventListener('dragover', function (e) { e.preventDefault(); drop.classList.add('over'); });
    document.addEventListener('dragleave', function (e) { if (!e.relatedTarget) drop.classList.remove('over'); });
    document.addEventListener('drop', function (e) {
      e.preventDefault(); drop.classList.remove('over');
      if (e.dataTransfer.files.length) openFile(e.dataTransfer.files[0]);
    });
    $('filter-text').addEventListener('input', renderTable);
    $('filter-type').addEventListener('change', renderTable);
    $('select-all').addEventListener('click', function () {
      toggleSelection(shownRows().filter(function (r) { return r.item; }).map(function (r) { return r.item.index; }), true);
    });
    $('select-none').addEventListener('click', function () { toggleSelection(Array.from(selected), false); });
    document.querySelector('#caches tbody').addEventListener('change', function (e) {
      if (e.target.dataset.index !== undefined) toggleSelection([Number(e.target.dataset.index)], e.target.checked);
    });
    document.querySelector('#caches tbody').addEventListener('focusin', function (e) {
      var tr = e.target.closest('tr');
      if (tr) map.showKey(tr.dataset.key);
    });
    document.querySelector('#caches tbody').addEventListener('mouseover', function (e) {
      var tr = e.target.closest('tr');
      if (tr) map.showKey(tr.dataset.key);
    });
    document.querySelectorAll('#caches th[data-key] button').forEach(function (b) {
      b.addEventListener('click', function () {
        var key = b.parentNode.dataset.key;
        sort = { key: key, dir: sort.key === key ? -sort.dir : 1 };
        renderTable();
      });
    });
    $('send').addEventListener('click', send);
    $('stop').addEventListener('click', function () {
      $('send-summary').textContent = 'Stopping after the item being sent…';
      call('Stop', []);
    });
    $('read-back').addEventListener('click', readBack);
    $('save-gpx').addEventListener('click', saveGpx);
    $('save-comparison').addEventListener('click', saveComparison);
    $('zoom-in').addEventListener('click', function () { map.zoomBy(1); });
    $('zoom-out').addEventListener('click', function () { map.zoomBy(-1); });
    $('zoom-fit').addEventListener('click', function () { map.fit(); });
    $('show-gps').addEventListener('change', function () { renderMap(false); });
    $('osm').addEventListener('change', function (e) {
      map.setTiles(e.target.checked);
      $('map-attribution').hidden = !e.target.checked;
    });
    $('sites-refresh').addEventListener('click', loadSites);
    window.addEventListener('focus', loadSites);
    // Hidden, the page leaves the receiver to other pages (a geocaching site's, say).
    document.addEventListener('visibilitychange', function () {
      if (connected) call('Watch', [document.hidden ? 0 : 1]).catch(function () {});
    });
    window.qxApp = { map: map, state: function () { return { file: file, dry: dry, selected: Array.from(selected), gps: gps }; } };
    connect().then(function (ok) { if (ok) loadSites(); });
    updateButtons();
  }

  document.addEventListener('DOMContentLoaded', start);
})();
