// The page's map: points drawn on a canvas in Web Mercator, offline by default, with a scale bar,
// the name of the point under the pointer or stepped to from the keyboard, and OpenStreetMap tiles
// behind only when the user turns them on. Each point: { lat, lon, color, ring, name, key }.
'use strict';

(function (global) {
  var TILE = 256;
  var MAX_ZOOM = 19;

  function worldX(lon) { return (lon + 180) / 360; }
  function worldY(lat) {
    var s = Math.sin(Math.max(-85.05, Math.min(85.05, lat)) * Math.PI / 180);
    return 0.5 - Math.log((1 + s) / (1 - s)) / (4 * Math.PI);
  }
  function latOf(y) { return Math.atan(Math.sinh(Math.PI * (1 - 2 * y))) * 180 / Math.PI; }

  function QxMap(canvas, label) {
    this.canvas = canvas;
    this.label = label;
    this.points = [];
    this.cx = 0.5; this.cy = 0.5; this.zoom = 1;
    this.tiles = false;
    this.tileCache = new Map();
    this.frameTimes = [];
    this.focusIndex = -1;
    this.highlighted = null;
    this.pending = false;
    var self = this;
    new ResizeObserver(function () { self.resize(); }).observe(canvas);
    this.bindPointer();
    this.bindKeys();
    this.resize();
  }

  QxMap.prototype.resize = function () {
    var ratio = global.devicePixelRatio || 1;
    var rect = this.canvas.getBoundingClientRect();
    this.width = Math.max(1, rect.width); this.height = Math.max(1, rect.height);
    this.canvas.width = Math.round(this.width * ratio);
    this.canvas.height = Math.round(this.height * ratio);
    this.ratio = ratio;
    this.redraw();
  };

  QxMap.prototype.setPoints = function (points, fit) {
    this.points = points.map(function (p) {
      return { x: worldX(p.lon), y: worldY(p.lat), color: p.color, ring: !!p.ring, name: p.name, key: p.key };
    });
    this.focusIndex = -1;
    if (fit) this.fit(); else this.redraw();
  };

  QxMap.prototype.fit = function () {
    if (!this.points.length) { this.cx = 0.5; this.cy = 0.5; this.zoom = 1; this.redraw(); return; }
    var minX = 1, maxX = 0, minY = 1, maxY = 0;
    for (var i = 0; i < this.points.length; i++) {
      var p = this.points[i];
      if (p.x < minX) minX = p.x; if (p.x > maxX) maxX = p.x;
      if (p.y < minY) minY = p.y; if (p.y > maxY) maxY = p.y;
    }
    this.cx = (minX + maxX) / 2; this.cy = (minY + maxY) / 2;
    var span = Math.max(maxX - minX, (maxY - minY) * this.width / this.height, 1e-7);
    this.zoom = Math.max(0, Math.min(MAX_ZOOM, Math.log2((this.width - 40) / (span * TILE))));
    if (this.points.length === 1) this.zoom = 15;
    this.redraw();
  };

  QxMap.prototype.scale = function () { return TILE * Math.pow(2, this.zoom); };
  QxMap.prototype.toScreen = function (p) {
    var s = this.scale();
    return [(p.x - this.cx) * s + this.width / 2, (p.y - this.cy) * s + this.height / 2];
  };

  QxMap.prototype.panBy = function (dx, dy) {
    var s = this.scale();
    this.cx -= dx / s; this.cy -= dy / s;
    this.redraw();
  };

  QxMap.prototype.zoomBy = function (steps, atX, atY) {
    var s = this.scale();
    if (atX === undefined) { atX = this.width / 2; atY = this.height / 2; }
    var wx = this.cx + (atX - this.width / 2) / s, wy = this.cy + (atY - this.height / 2) / s;
    this.zoom = Math.max(0, Math.min(MAX_ZOOM, this.zoom + steps));
    var s2 = this.scale();
    this.cx = wx - (atX - this.width / 2) / s2; this.cy = wy - (atY - this.height / 2) / s2;
    this.redraw();
  };

  QxMap.prototype.setTiles = function (on) { this.tiles = on; this.redraw(); };

  QxMap.prototype.redraw = function () {
    if (this.pending) return;
    this.pending = true;
    var self = this;
    requestAnimationFrame(function () { self.pending = false; self.draw(); });
  };

  QxMap.prototype.draw = function () {
    var started = performance.now();
    var ctx = this.canvas.getContext('2d');
    ctx.setTransform(this.ratio, 0, 0, this.ratio, 0, 0);
    ctx.clearRect(0, 0, this.width, this.height);
    if (this.tiles) this.drawTiles(ctx);
    var s = this.scale(), ox = this.width / 2 - this.cx * s, oy = this.height / 2 - this.cy * s;
    var groups = new Map();
    for (var i = 0; i < this.points.length; i++) {
      var p = this.points[i];
      var key = p.color + (p.ring ? ' ring' : '');
      var g = groups.get(key);
      if (!g) { g = []; groups.set(key, g); }
      g.push(p);
    }
    var w = this.width, h = this.height;
    groups.forEach(function (list, key) {
      var ring = key.endsWith(' ring');
      ctx.beginPath();
      for (var j = 0; j < list.length; j++) {
        var x = list[j].x * s + ox, y = list[j].y * s + oy;
        if (x < -8 || y < -8 || x > w + 8 || y > h + 8) continue;
        if (ring) { ctx.moveTo(x + 7, y); ctx.arc(x, y, 7, 0, 2 * Math.PI); }
        else ctx.rect(x - 4, y - 4, 8, 8);
      }
      if (ring) { ctx.lineWidth = 2.5; ctx.strokeStyle = list[0].color; ctx.stroke(); }
      else { ctx.fillStyle = list[0].color; ctx.fill(); ctx.lineWidth = 1; ctx.strokeStyle = '#000a'; ctx.stroke(); }
    });
    if (this.highlighted) {
      var hp = this.toScreen(this.highlighted);
      ctx.beginPath(); ctx.arc(hp[0], hp[1], 11, 0, 2 * Math.PI);
      ctx.lineWidth = 3; ctx.strokeStyle = '#0b5cad'; ctx.stroke();
    }
    this.drawScale(ctx);
    this.frameTimes.push(performance.now() - started);
    if (this.frameTimes.length > 1000) this.frameTimes.shift();
  };

  QxMap.prototype.drawTiles = function (ctx) {
    var z = Math.max(0, Math.min(MAX_ZOOM, Math.round(this.zoom)));
    var n = Math.pow(2, z), size = this.scale() / n;
    var left = this.cx * n - this.width / 2 / size, top = this.cy * n - this.height / 2 / size;
    var self = this;
    for (var tx = Math.floor(left); tx < left + this.width / size; tx++) {
      for (var ty = Math.max(0, Math.floor(top)); ty < Math.min(n, top + this.height / size); ty++) {
        var wrapped = ((tx % n) + n) % n;
        var key = z + '/' + wrapped + '/' + ty;
        var image = this.tileCache.get(key);
        if (!image) {
          image = new Image();
          image.onload = function () { self.redraw(); };
          image.src = 'https://tile.openstreetmap.org/' + key + '.png';
          this.tileCache.set(key, image);
          if (this.tileCache.size > 400) this.tileCache.delete(this.tileCache.keys().next().value);
        }
        if (image.complete && image.naturalWidth)
          ctx.drawImage(image, (tx - left) * size, (ty - top) * size, size + 0.5, size + 0.5);
      }
    }
  };

  QxMap.prototype.drawScale = function (ctx) {
    var metresPerPixel = 40075016.686 * Math.cos(latOf(this.cy) * Math.PI / 180) / this.scale();
    var target = metresPerPixel * 120, unit = Math.pow(10, Math.floor(Math.log10(target)));
    var length = [5, 2, 1].map(function (f) { return f * unit; }).find(function (m) { return m <= target; }) || unit;
    var px = length / metresPerPixel, x = 12, y = this.height - 14;
    var text = length >= 1000 ? (length / 1000) + ' km' : length + ' m';
    ctx.fillStyle = '#ffffffd0'; ctx.fillRect(x - 4, y - 18, px + 8, 24);
    ctx.strokeStyle = '#1b1f1d'; ctx.lineWidth = 2;
    ctx.beginPath(); ctx.moveTo(x, y - 5); ctx.lineTo(x, y); ctx.lineTo(x + px, y); ctx.lineTo(x + px, y - 5); ctx.stroke();
    ctx.fillStyle = '#1b1f1d'; ctx.font = '12px system-ui, sans-serif'; ctx.fillText(text, x + 2, y - 6);
    this.scaleText = text;
  };

  QxMap.prototype.nearest = function (sx, sy, radius) {
    var best = null, bestD = radius * radius, s = this.scale();
    var ox = this.width / 2 - this.cx * s, oy = this.height / 2 - this.cy * s;
    for (var i = 0; i < this.points.length; i++) {
      var p = this.points[i], dx = p.x * s + ox - sx, dy = p.y * s + oy - sy, d = dx * dx + dy * dy;
      if (d <= bestD) { bestD = d; best = p; }
    }
    return best;
  };

  // Shows `point`'s name beside it (null hides it).
  QxMap.prototype.show = function (point) {
    this.highlighted = point;
    if (!point) { this.label.hidden = true; this.redraw(); return; }
    var at = this.toScreen(point);
    this.label.textContent = point.name;
    this.label.style.left = (this.canvas.offsetLeft + Math.min(Math.max(at[0] + 10, 0), this.width - 40)) + 'px';
    this.label.style.top = (this.canvas.offsetTop + Math.max(at[1] - 28, 0)) + 'px';
    this.label.hidden = false;
    this.redraw();
  };

  QxMap.prototype.showKey = function (key) {
    var point = this.points.find(function (p) { return p.key === key; }) || null;
    if (point) {
      var at = this.toScreen(point);
      if (at[0] < 0 || at[1] < 0 || at[0] > this.width || at[1] > this.height) { this.cx = point.x; this.cy = point.y; }
    }
    this.show(point);
  };

  QxMap.prototype.bindPointer = function () {
    var self = this, drag = null;
    var canvas = this.canvas;
    canvas.addEventListener('pointerdown', function (e) {
      drag = { x: e.clientX, y: e.clientY }; canvas.setPointerCapture(e.pointerId);
    });
    canvas.addEventListener('pointermove', function (e) {
      var rect = canvas.getBoundingClientRect();
      if (drag) { self.panBy(e.clientX - drag.x, e.clientY - drag.y); drag = { x: e.clientX, y: e.clientY }; return; }
      self.show(self.nearest(e.clientX - rect.left, e.clientY - rect.top, 9));
    });
    canvas.addEventListener('pointerup', function () { drag = null; });
    canvas.addEventListener('pointerleave', function () { if (!drag) self.show(null); });
    canvas.addEventListener('wheel', function (e) {
      e.preventDefault();
      var rect = canvas.getBoundingClientRect();
      self.zoomBy(e.deltaY < 0 ? 0.5 : -0.5, e.clientX - rect.left, e.clientY - rect.top);
    }, { passive: false });
  };

  QxMap.prototype.bindKeys = function () {
    var self = this;
    this.canvas.addEventListener('keydown', function (e) {
      var step = 60, handled = true;
      if (e.key === 'ArrowLeft') self.panBy(step, 0);
      else if (e.key === 'ArrowRight') self.panBy(-step, 0);
      else if (e.key === 'ArrowUp') self.panBy(0, step);
      else if (e.key === 'ArrowDown') self.panBy(0, -step);
      else if (e.key === '+' || e.key === '=') self.zoomBy(1);
      else if (e.key === '-') self.zoomBy(-1);
      else if (e.key === '0') self.fit();
      else if ((e.key === ']' || e.key === '[') && self.points.length) {
        // Steps through the points, so that keyboard users hear each one's name.
        var n = self.points.length;
        self.focusIndex = (self.focusIndex + (e.key === ']' ? 1 : n - 1) + (self.focusIndex < 0 && e.key === '[' ? 1 : 0)) % n;
        self.showKey(self.points[self.focusIndex].key);
        self.canvas.setAttribute('aria-label', 'Map: ' + self.points[self.focusIndex].name);
      } else handled = false;
      if (handled) e.preventDefault();
    });
    this.canvas.addEventListener('blur', function () { self.show(null); });
  };

  global.QxMap = QxMap;
})(window);
