// Writes an invented pocket query as geocaching sites deliver it: a .zip holding the caches'
// GPX file (Groundspeak extension 1/0/1, HTML descriptions, accents, long logs) and the GPX file
// of their extra waypoints. The same seed gives the same bytes.
//
//   node make-pocket-query.mjs OUT.zip [CACHES] [WAYPOINTS]
import fs from 'node:fs';
import zlib from 'node:zlib';
import { fileURLToPath } from 'node:url';

const TYPES = ['Traditional Cache', 'Multi-cache', 'Unknown Cache', 'Letterbox Hybrid', 'Earthcache', 'Virtual Cache',
  'Event Cache', 'Wherigo Cache'];
const CONTAINERS = ['Micro', 'Small', 'Regular', 'Large', 'Other'];
const WORDS = ['Mühle', 'Brücke', 'Château', 'Fußweg', 'Øresund', 'Škoda', 'Ærø', 'Café', 'naïve', 'Straße', 'Wald',
  'Quelle', '“Blick”', 'Łódź', 'Señora', 'Kirche', 'Burg', 'Hügel', 'See', 'Pfad'];

const xml = (text) => text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');

function random(seed) {
  let s = seed >>> 0;
  return () => { s = (s * 1664525 + 1013904223) >>> 0; return s / 4294967296; };
}

export function pocketQueryCaches(count, seed = 7) {
  const r = random(seed);
  const pick = (list) => list[Math.floor(r() * list.length)];
  const caches = [];
  for (let n = 0; n < count; n++) {
    const code = 'GC' + (0x1A000 + n * 7).toString(36).toUpperCase();
    const name = `${pick(WORDS)} ${pick(WORDS)} #${n + 1}` + (n % 50 === 3 ? ' – a name far too long for any receiver to keep whole' : '');
    caches.push({
      code, name, type: TYPES[n % TYPES.length], container: pick(CONTAINERS),
      difficulty: String(1 + Math.floor(r() * 9) / 2), terrain: String(1 + Math.floor(r() * 9) / 2),
      lat: 47.5 + r() * 0.8, lon: 7.5 + r() * 1.2, owner: `${pick(WORDS)}fan`, found: n % 9 === 0,
      short: `<p>Ein <b>${pick(WORDS)}</b> &amp; ${pick(WORDS)} – short &lt;intro&gt;.</p>`,
      // Every tenth description is longer than any receiver's comment.
      long: `<h3>${pick(WORDS)}</h3><p>` + Array.from({ length: n % 10 ? 20 + (n % 40) : 2500 }, () => pick(WORDS)).join(' ') +
        '&nbsp;&ndash; <a href="https://example.org/x">link</a></p><ul><li>Stage 1</li><li>Stage 2</li></ul>',
      hints: `Unter dem ${pick(WORDS)}`,
      logs: Array.from({ length: 5 }, (_, k) => ({
        type: k % 3 ? 'Found it' : "Didn't find it", finder: `${pick(WORDS)}_${k}`,
        text: Array.from({ length: 120 }, () => pick(WORDS)).join(' ') + ' TFTC!',
      })),
    });
  }
  return caches;
}

function cachesGpx(caches) {
  const out = ['<?xml version="1.0" encoding="utf-8"?>',
    '<gpx xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" version="1.0" creator="Test pocket query" ' +
    'xmlns="http://www.topografix.com/GPX/1/0">', '  <name>Test pocket query</name>'];
  caches.forEach((c, n) => {
    out.push(`  <wpt lat="${c.lat.toFixed(6)}" lon="${c.lon.toFixed(6)}">`,
      '    <time>2020-06-01T00:00:00Z</time>', `    <name>${c.code}</name>`,
      `    <desc>${xml(c.name)} by ${xml(c.owner)}, ${c.type} (${c.difficulty}/${c.terrain})</desc>`,
      `    <urlname>${xml(c.name)}</urlname>`, `    <sym>${c.found ? 'Geocache Found' : 'Geocache'}</sym>`,
      `    <type>Geocache|${c.type}</type>`,
      `    <groundspeak:cache id="${1000 + n}" available="True" archived="False" xmlns:groundspeak="http://www.groundspeak.com/cache/1/0/1">`,
      `      <groundspeak:name>${xml(c.name)}</groundspeak:name>`,
      `      <groundspeak:placed_by>${xml(c.owner)}</groundspeak:placed_by>`,
      `      <groundspeak:owner id="${5000 + n}">${xml(c.owner)}</groundspeak:owner>`,
      `      <groundspeak:type>${c.type}</groundspeak:type>`,
      `      <groundspeak:container>${c.container}</groundspeak:container>`,
      `      <groundspeak:difficulty>${c.difficulty}</groundspeak:difficulty>`,
      `      <groundspeak:terrain>${c.terrain}</groundspeak:terrain>`,
      `      <groundspeak:short_description html="True">${xml(c.short)}</groundspeak:short_description>`,
      `      <groundspeak:long_description html="True">${xml(c.long)}</groundspeak:long_description>`,
      `      <groundspeak:encoded_hints>${xml(c.hints)}</groundspeak:encoded_hints>`, '      <groundspeak:logs>');
    c.logs.forEach((l, k) => out.push(`        <groundspeak:log id="${n * 10 + k}">`,
      '          <groundspeak:date>2021-03-04T12:00:00Z</groundspeak:date>',
      `          <groundspeak:type>${xml(l.type)}</groundspeak:type>`,
      `          <groundspeak:finder id="${k}">${xml(l.finder)}</groundspeak:finder>`,
      `          <groundspeak:text encoded="False">${xml(l.text)}</groundspeak:text>`, '        </groundspeak:log>'));
    out.push('      </groundspeak:logs>', '    </groundspeak:cache>', '  </wpt>');
  });
  out.push('</gpx>', '');
  return out.join('\r\n');
}

function waypointsGpx(caches, count) {
  const out = ['<?xml version="1.0" encoding="utf-8"?>',
    '<gpx version="1.0" creator="Test pocket query" xmlns="http://www.topografix.com/GPX/1/0">'];
  for (let n = 0; n < count; n++) {
    const c = caches[n % caches.length];
    out.push(`  <wpt lat="${(c.lat + 0.001).toFixed(6)}" lon="${(c.lon - 0.001).toFixed(6)}">`,
      `    <name>PK${c.code.slice(2)}</name>`, `    <cmt>Parken für ${xml(c.name)}</cmt>`,
      `    <desc>Parking Area</desc>`, '    <sym>Parking Area</sym>', '    <type>Waypoint|Parking Area</type>', '  </wpt>');
  }
  out.push('</gpx>', '');
  return out.join('\r\n');
}

// A zip archive of deflated members, as pocket queries come.
export function zip(members) {
  const locals = [], centrals = [];
  let offset = 0;
  for (const [name, text] of members) {
    const data = Buffer.from(text, 'utf8'), packed = zlib.deflateRawSync(data), file = Buffer.from(name, 'utf8');
    const crc = zlib.crc32(data);
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0); local.writeUInt16LE(20, 4); local.writeUInt16LE(0x0800, 6);
    local.writeUInt16LE(8, 8); local.writeUInt32LE(crc, 14); local.writeUInt32LE(packed.length, 18);
    local.writeUInt32LE(data.length, 22); local.writeUInt16LE(file.length, 26);
    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0); central.writeUInt16LE(20, 4); central.writeUInt16LE(20, 6);
    central.writeUInt16LE(0x0800, 8); central.writeUInt16LE(8, 10); central.writeUInt32LE(crc, 16);
    central.writeUInt32LE(packed.length, 20); central.writeUInt32LE(data.length, 24); central.writeUInt16LE(file.length, 28);
    central.writeUInt32LE(offset, 42);
    locals.push(local, file, packed);
    centrals.push(central, file);
    offset += local.length + file.length + packed.length;
  }
  const size = centrals.reduce((n, b) => n + b.length, 0);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0); end.writeUInt16LE(members.length, 8); end.writeUInt16LE(members.length, 10);
  end.writeUInt32LE(size, 12); end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, ...centrals, end]);
}

export function writePocketQuery(path, cacheCount = 500, waypointCount = 100) {
  const caches = pocketQueryCaches(cacheCount);
  fs.writeFileSync(path, zip([['1234567.gpx', cachesGpx(caches)], ['1234567-wpts.gpx', waypointsGpx(caches, waypointCount)]]));
  return caches;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const [out, caches = '500', waypoints = '100'] = process.argv.slice(2);
  writePocketQuery(out, Number(caches), Number(waypoints));
}
