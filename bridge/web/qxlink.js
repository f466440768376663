/*
 * qxlink.js: lets a web page send geocaches and waypoints to the visitor's QX GPS receiver
 * through the Vantrel GPS Link service (qxlinkd) running on the visitor's computer.
 *
 *   const gps = await VantrelQX.connect();          // or connect({ port: 48700 })
 *   await gps.AttachDevice();
 *   await gps.AddGeocache("GC1234", "Old Mill", 47.5, 8.25, "Traditional Cache", head, body, foot, 0);
 *   for (let n = await gps.GetErrorCount(); n > 0; n--) show(await gps.GetNextError());
 *
 * connect() always resolves. Whatever goes wrong (no service, a site the user has not approved,
 * the browser's local network permission, a lost connection) becomes a sentence in the session's
 * error queue, read with GetErrorCount and GetNextError like the receiver's own messages; the
 * session then behaves as one without a receiver. While the browser asks the user whether the
 * page may reach this computer's network, connect() waits for the answer, however long it takes;
 * the service then has 5 s to answer and 5 s more for the WebSocket. The eight methods are those
 * of the old window.VantrelQXExchange object, each returning a Promise of what it returned.
 *
 * Progress: the session is an EventTarget; a "progress" event's detail is
 *   { id, method, state: "started" | "finished", label, succeeded, message, kind }
 * for every AddWaypoint and AddGeocache. Pages that ignore it work unchanged.
 *
 * Kinds: GetNextErrorEntry() gives { message, kind } where GetNextError gives the message alone.
 * The kind says what failed ("timedOut", "deviceNotAvailable", "receiverRefused", "notRunning",
 * ...; VantrelQX.kinds lists the library's own), so that a page acts on it and never on the
 * words, which may be reworded.
 *
 * A classic script: sets window.VantrelQX. qxlink.mjs is the same library as an ES module.
 */
(function (global) {
  'use strict';

  var DEFAULT_PORT = 48621;
  // How long the service has to answer /status once the browser lets the request go, and to
  // complete the WebSocket handshake; a prompt the user has not answered yet does not count.
  var STATUS_TIMEOUT_MS = 5000;
  var HANDSHAKE_TIMEOUT_MS = 5000;
  // The image beside /status comes from the service itself, which answers it at once.
  var IMAGE_TIMEOUT_MS = 3000;
  // The service closes the connection on a longer message; one this long is not sent at all.
  var MAX_MESSAGE_BYTES = 1024 * 1024;

  var MESSAGES = {
    notRunning: 'The Vantrel GPS Link service is not running on this computer.',
    blocked: 'Your browser blocked this page from reaching the GPS receiver service. ' +
      "Allow local network access for this site in the browser's site settings.",
    needsGesture: 'This page needs your permission to reach the GPS receiver service. ' +
      'Connect again from a button on the page, then allow local network access when the browser asks.',
    refused: 'The Vantrel GPS Link service refused the connection of this page.',
    notAnswering: 'The Vantrel GPS Link service did not answer this page in time. Please try again.',
    secureBlocked: 'This browser does not let secure web pages reach the Vantrel GPS Link service, although it ' +
      'is running on this computer. Open this page in another browser, such as Firefox or Chrome, to use your GPS receiver.',
    lost: 'The connection to the Vantrel GPS Link service was lost. Please try again.',
    // What the receiver's own library says when there is no receiver to talk to.
    noDevice: 'No device found. Click the Help button to view troubleshooting tips.',
    notConnected: 'Transfer failed. Not connected to a device. Click the Help button to view troubleshooting tips.'
  };

  // The kind beside each of the library's own sentences (the service names the others).
  var KINDS = {
    notRunning: 'notRunning', blocked: 'blocked', needsGesture: 'needsGesture', refused: 'refused', lost: 'lost',
    notAnswering: 'notAnswering', secureBlocked: 'secureBlocked',
    noDevice: 'noDeviceFound', notConnected: 'notConnected', tooLarge: 'tooLarge', notAllowed: 'notAllowed',
    badCall: 'badCall', service: 'serviceError'
  };

  function tooLarge(method, label) {
    if (label.length > 40) label = label.slice(0, 40) + '\u2026';
    return 'The ' + (method === 'AddGeocache' ? 'geocache' : 'waypoint') + ' "' + label + '" is too large to send ' +
      'to the GPS receiver (its texts come to more than 1 MiB), so it was not sent.';
  }

  function notAllowed(origin) {
    return 'This site is not allowed to use your GPS receiver. To allow it, open http://127.0.0.1:' + DEFAULT_PORT +
      '/ in this browser and choose Allow beside it under Sites, or run: qxlink sites allow ' + origin;
  }

  // Chromium's permission for a public page to reach loopback has carried several names.
  var PERMISSION_NAMES = ['loopback-network', 'local-network-access', 'local-network'];

  // The PermissionStatus of each of those names this browser knows; each follows the user's answer.
  function permissionStatuses() {
    if (!global.navigator || !navigator.permissions || !navigator.permissions.query) return Promise.resolve([]);
    return Promise.all(PERMISSION_NAMES.map(function (name) {
      return navigator.permissions.query({ name: name }).then(function (status) { return status; },
        function () { return null; });
    })).then(function (statuses) { return statuses.filter(Boolean); });
  }

  // Denied under any of the names wins, then granted; null when the browser knows none.
  function combinedState(statuses) {
    var states = statuses.map(function (status) { return status.state; });
    var order = ['denied', 'granted', 'prompt'];
    for (var i = 0; i < order.length; i++) if (states.indexOf(order[i]) >= 0) return order[i];
    return null;
  }

  function permissionState() {
    return permissionStatuses().then(combinedState);
  }

  // Whether the service itself answers: a browser that blocks a secure page's script from
  // reaching loopback as mixed content (WebKit) still loads images from it.
  function serviceServesImage(base) {
    if (typeof Image !== 'function') return Promise.resolve(false);
    return new Promise(function (resolve) {
      var image = new Image();
      var timer = setTimeout(function () { done(false); }, IMAGE_TIMEOUT_MS);
      function done(loaded) {
        clearTimeout(timer);
        image.onload = image.onerror = null;
        resolve(loaded);
      }
      image.onload = function () { done(true); };
      image.onerror = function () { done(false); };
      image.src = base + '/status.gif?' + Date.now();
    });
  }

  // After a request failed: was it the browser's permission rather than a missing service?
  function blockedByBrowser(state) {
    return !pageIsLoopback() && (state === 'denied' || state === 'prompt');
  }

  // A page on this computer reaches the service without the browser's permission.
  function pageIsLoopback() {
    var host = global.location ? location.hostname : '';
    return host === 'localhost' || host === '127.0.0.1' || host === '[::1]' || host === '::1';
  }

  function hasUserGesture() {
    return !!(global.navigator && navigator.userActivation && navigator.userActivation.isActive);
  }

  var RESULT_WHEN_UNANSWERED = {
    GetPluginVersion: '', GetErrorCount: 0, GetNextError: '', GetDeviceModel: '',
    AttachDevice: undefined, UnattachDevice: undefined, AddWaypoint: undefined, AddGeocache: undefined
  };

  function Session(port) {
    var target = typeof EventTarget === 'function' ? new EventTarget() : null;
    this._target = target;
    this._port = port;
    this._socket = null;
    this._queue = [];        // { message, kind } read before the service's: the library's own, and the service's older ones
    this._pending = new Map();
    this._nextId = 1;
    this._closedByPage = false;
    this.connected = false;
    this.onprogress = null;
  }

  Session.prototype.addEventListener = function (type, listener, options) {
    if (this._target) this._target.addEventListener(type, listener, options);
  };
  Session.prototype.removeEventListener = function (type, listener, options) {
    if (this._target) this._target.removeEventListener(type, listener, options);
  };

  Session.prototype._fail = function (sentence, kind) {
    this._queue.push({ message: sentence, kind: kind });
  };

  // A sentence of the library's own while the service keeps a queue too: the service's messages,
  // all older, are moved here first, so that GetNextError still gives the oldest first.
  Session.prototype._failInOrder = function (sentence, kind) {
    var self = this;
    return self._send('GetErrorCount', []).then(function (count) {
      var next = Promise.resolve();
      for (var i = 0; i < (count || 0); i++) {
        next = next.then(function () { return self._send('GetNextError', []); })
          .then(function (answer) { var entry = asEntry(answer); if (entry.message) self._queue.push(entry); });
      }
      return next;
    }).then(function () { self._fail(sentence, kind); });
  };

  Session.prototype._open = function () {
    var self = this;
    var base = 'http://127.0.0.1:' + self._port;
    var loopbackPage = pageIsLoopback();
    return permissionStatuses().then(function (statuses) {
      var state = combinedState(statuses);
      if (!loopbackPage && state === 'denied') return self._fail(MESSAGES.blocked, KINDS.blocked);
      // A permission still to be asked for can only be asked for during a click or a key press.
      if (!loopbackPage && state === 'prompt' && !hasUserGesture()) return self._fail(MESSAGES.needsGesture, KINDS.needsGesture);
      var abort = typeof AbortController === 'function' ? new AbortController() : null;
      var timer = null;
      function startClock() {
        if (timer === null) timer = setTimeout(function () { if (abort) abort.abort(); }, STATUS_TIMEOUT_MS);
      }
      // The browser holds the request while it asks the user, as long as the user takes (minutes
      // in Firefox, or until the tab closes): the service's time starts with the answer.
      function answered() {
        if (combinedState(statuses) !== 'prompt') startClock();
      }
      function finish() {
        clearTimeout(timer);
        statuses.forEach(function (status) { status.removeEventListener('change', answered); });
      }
      if (!loopbackPage && state === 'prompt') {
        statuses.forEach(function (status) { status.addEventListener('change', answered); });
      } else {
        startClock();
      }
      return fetch(base + '/status', { cache: 'no-store', signal: abort ? abort.signal : undefined })
        .then(function (response) {
          return response.json().then(function (body) { return { ok: response.ok, body: body }; });
        })
        .then(function (answer) {
          finish();
          var status = answer.body || {};
          // The service's own sentence when it could not answer (too many connections, say).
          if (!answer.ok && typeof status.error === 'string') return self._fail(status.error, KINDS.service);
          if (!status.approved) {
            var origin = status.origin || (global.location ? location.origin : 'null');
            return self._fail(status.reason || notAllowed(origin), KINDS.notAllowed);
          }
          return self._openSocket();
        }, function () {
          finish();
          // Script is not told why a request failed; the permission's state, then whether the
          // service's image loads, tell a blocked page from a service that is not running.
          return permissionState().then(function (after) {
            if (blockedByBrowser(after)) return self._fail(MESSAGES.blocked, KINDS.blocked);
            var securePage = !loopbackPage && global.location && location.protocol === 'https:';
            return (securePage ? serviceServesImage(base) : Promise.resolve(false)).then(function (running) {
              if (running) self._fail(MESSAGES.secureBlocked, KINDS.secureBlocked);
              else self._fail(MESSAGES.notRunning, KINDS.notRunning);
            });
          });
        });
    });
  };

  Session.prototype._openSocket = function () {
    var self = this;
    return new Promise(function (resolve) {
      var socket;
      try {
        socket = new WebSocket('ws://127.0.0.1:' + self._port + '/');
      } catch (e) {
        self._fail(MESSAGES.refused, KINDS.refused);
        resolve();
        return;
      }
      var opened = false;
      var settled = false;
      // Before it opens, a socket may end with close, with error then close, or (WebKit) with
      // error alone: the first of them settles connect(), once.
      function failed() {
        if (settled) return;
        settled = true;
        clearTimeout(timer);
        permissionState().then(function (after) {
          if (blockedByBrowser(after)) self._fail(MESSAGES.blocked, KINDS.blocked);
          else self._fail(MESSAGES.refused, KINDS.refused);
          resolve();
        });
      }
      var timer = setTimeout(function () {
        if (settled) return;
        settled = true;
        socket.close();
        self._fail(MESSAGES.notAnswering, KINDS.notAnswering);
        resolve();
      }, HANDSHAKE_TIMEOUT_MS);
      socket.onopen = function () {
        if (settled) { socket.close(); return; }
        settled = opened = true;
        clearTimeout(timer);
        self._socket = socket;
        self.connected = true;
        resolve();
      };
      socket.onmessage = function (event) { self._receive(event.data); };
      socket.onclose = function () {
        if (opened) self._lost(); else failed();
      };
      socket.onerror = function () {
        if (!opened) failed();
      };
    });
  };

  Session.prototype._lost = function () {
    if (!this.connected) return;
    this.connected = false;
    this._socket = null;
    if (!this._closedByPage) this._fail(MESSAGES.lost, KINDS.lost);
    var pending = this._pending;
    this._pending = new Map();
    pending.forEach(function (call) { call.resolve(RESULT_WHEN_UNANSWERED[call.method]); });
  };

  Session.prototype._receive = function (text) {
    var message;
    try {
      message = JSON.parse(text);
    } catch (e) {
      return;
    }
    if (message.event === 'progress') {
      var detail = {
        id: message.id, method: message.method, state: message.state, label: message.label,
        succeeded: message.succeeded, message: message.message, kind: message.kind || ''
      };
      var event;
      if (typeof CustomEvent === 'function') event = new CustomEvent('progress', { detail: detail });
      if (typeof this.onprogress === 'function') {
        try { this.onprogress(event || { detail: detail }); } catch (e) { setTimeout(function () { throw e; }); }
      }
      if (event && this._target) this._target.dispatchEvent(event);
      return;
    }
    var call = this._pending.get(message.id);
    if (!call) return;
    this._pending.delete(message.id);
    if (typeof message.error === 'string') {
      this._failInOrder(message.error, KINDS.badCall).then(function () { call.resolve(RESULT_WHEN_UNANSWERED[call.method]); });
      return;
    }
    if (call.method === 'GetNextError') {
      call.resolve({ message: typeof message.result === 'string' ? message.result : '', kind: message.kind || '' });
      return;
    }
    call.resolve(message.result === null ? undefined : message.result);
  };

  // GetNextError's answer, whether it came from the service, the library's own queue or a
  // session without the service.
  function asEntry(answer) {
    if (answer && typeof answer === 'object') return { message: answer.message || '', kind: answer.kind || '' };
    return { message: typeof answer === 'string' ? answer : '', kind: '' };
  }

  // What a session without the service answers: as a plugin without a receiver would.
  Session.prototype._offline = function (method) {
    if (method === 'AttachDevice') this._fail(MESSAGES.noDevice, KINDS.noDevice);
    if (method === 'AddWaypoint' || method === 'AddGeocache') this._fail(MESSAGES.notConnected, KINDS.notConnected);
    return RESULT_WHEN_UNANSWERED[method];
  };

  Session.prototype._call = function (method, params) {
    var own = this._queue.length;
    if (method === 'GetNextError' && own > 0) return Promise.resolve(this._queue.shift());
    if (!this.connected) {
      return Promise.resolve(method === 'GetErrorCount' ? own : this._offline(method));
    }
    var answer = this._send(method, params);
    if (method !== 'GetErrorCount') return answer;
    var self = this;
    return answer.then(function (count) { return self._queue.length + (count || 0); });
  };

  // JSON.stringify writes a lone surrogate (a text cut inside an emoji, say) as an escape that the
  // service's strict parser refuses, and a message it cannot parse has no id to answer: the call
  // would never resolve. Such halves become U+FFFD, as a UTF-8 encoder would make them.
  function wellFormed(text) {
    if (typeof text.toWellFormed === 'function') return text.toWellFormed();
    var out = '';
    for (var i = 0; i < text.length; i++) {
      var unit = text.charCodeAt(i);
      if (unit >= 0xD800 && unit <= 0xDBFF && (text.charCodeAt(i + 1) & 0xFC00) === 0xDC00) {
        out += text.substr(i, 2);
        i++;
      } else {
        out += unit >= 0xD800 && unit <= 0xDFFF ? '\uFFFD' : text.charAt(i);
      }
    }
    return out;
  }

  function messageText(message) {
    return JSON.stringify(message, function (key, value) { return typeof value === 'string' ? wellFormed(value) : value; });
  }

  Session.prototype._send = function (method, params) {
    var self = this;
    return new Promise(function (resolve) {
      var id = self._nextId++;
      var text = messageText({ id: id, method: method, params: params });
      // Checked here, so that one oversized item costs the page that item and not its connection.
      if (text.length * 3 > MAX_MESSAGE_BYTES && typeof TextEncoder === 'function' &&
          new TextEncoder().encode(text).length > MAX_MESSAGE_BYTES) {
        self._failInOrder(tooLarge(method, String(method === 'AddGeocache' ? params[1] : params[2])), KINDS.tooLarge)
          .then(function () { resolve(RESULT_WHEN_UNANSWERED[method]); });
        return;
      }
      self._pending.set(id, { resolve: resolve, method: method });
      try {
        self._socket.send(text);
      } catch (e) {
        self._pending.delete(id);
        self._lost();
        resolve(self._offline(method));
      }
    });
  };

  Session.prototype.GetPluginVersion = function () { return this._call('GetPluginVersion', []); };
  Session.prototype.GetErrorCount = function () { return this._call('GetErrorCount', []); };
  Session.prototype.GetNextError = function () {
    return this._call('GetNextError', []).then(function (answer) { return asEntry(answer).message; });
  };
  Session.prototype.GetNextErrorEntry = function () { return this._call('GetNextError', []).then(asEntry); };
  Session.prototype.AttachDevice = function () { return this._call('AttachDevice', []); };
  Session.prototype.UnattachDevice = function () { return this._call('UnattachDevice', []); };
  Session.prototype.GetDeviceModel = function () { return this._call('GetDeviceModel', []); };
  Session.prototype.AddWaypoint = function (latitude, longitude, label, cmt, found) {
    return this._call('AddWaypoint', [latitude, longitude, label, cmt, found]);
  };
  Session.prototype.AddGeocache = function (id, label, latitude, longitude, type, cmtHeader, cmtBody, cmtFooter, found) {
    return this._call('AddGeocache', [id, label, latitude, longitude, type, cmtHeader, cmtBody, cmtFooter, found]);
  };

  // Ends the session; the service lets go of the receiver. Queues nothing.
  Session.prototype.close = function () {
    this._closedByPage = true;
    if (this._socket) this._socket.close(1000, 'page closed the session');
    this._lost();
  };

  function connect(options) {
    var port = options && options.port ? Number(options.port) : DEFAULT_PORT;
    var session = new Session(port);
    return session._open().then(function () { return session; }, function () {
      if (!session.connected) session._fail(MESSAGES.notRunning, KINDS.notRunning);
      return session;
    });
  }

  global.VantrelQX = { connect: connect, defaultPort: DEFAULT_PORT, messages: MESSAGES, kinds: KINDS };
})(typeof window !== 'undefined' ? window : globalThis);
