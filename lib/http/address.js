'use strict';
// Client addresses as keys. The text of an address comes from the socket or,
// behind a trusted proxy, from X-Forwarded-For, which the client writes: it
// is parsed to its bits and written back in one canonical form, so that no
// spelling of an address ("::FFFF:1.2.3.4", "::1.2.3.4", "2001:db8:0::1", a zone index)
// counts as another client or slips past the lists, and text that is no
// address at all is refused rather than used as a key.

// Longer than any address with a sensible zone index: not an address.
const MAX_TEXT = 64;

const HEX_GROUP = /^[0-9a-fA-F]{1,4}$/;

/**
 * The four bytes of a dotted-quad IPv4 address, or null. Leading zeros are
 * refused: some parsers read them as octal. Read by hand: this runs for
 * every request.
 */
function parseIPv4(text) {
  const bytes = [0, 0, 0, 0];
  let part = 0;
  let digits = 0;
  let value = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c === 46) { // "."
      if (digits === 0 || part === 3) return null;
      bytes[part++] = value;
      digits = 0;
      value = 0;
    } else if (c >= 48 && c <= 57) {
      if (digits === 1 && value === 0) return null;
      value = value * 10 + (c - 48);
      if (++digits > 3 || value > 255) return null;
    } else {
      return null;
    }
  }
  if (part !== 3 || digits === 0) return null;
  bytes[3] = value;
  return bytes;
}

/** The eight 16-bit groups of an IPv6 address (zone index dropped), or null. */
function parseIPv6(text) {
  const zone = text.indexOf('%');
  if (zone === 0) return null;
  if (zone > 0) text = text.slice(0, zone);
  const halves = text.split('::');
  if (halves.length > 2) return null;
  const side = (s) => (s === '' ? [] : s.split(':'));
  const head = side(halves[0]);
  const tail = halves.length === 2 ? side(halves[1]) : [];
  const groups = [];
  const push = (parts, last) => {
    for (let i = 0; i < parts.length; i++) {
      const p = parts[i];
      if (last && i === parts.length - 1 && p.includes('.')) {
        const v4 = parseIPv4(p);
        if (!v4) return false;
        groups.push((v4[0] << 8) | v4[1], (v4[2] << 8) | v4[3]);
      } else if (HEX_GROUP.test(p)) {
        groups.push(parseInt(p, 16));
      } else {
        return false;
      }
    }
    return true;
  };
  if (!push(head, halves.length === 1)) return null;
  const headLength = groups.length;
  if (!push(tail, true)) return null;
  if (halves.length === 1) return groups.length === 8 ? groups : null;
  // "::" stands for at least one group of zeros.
  const missing = 8 - groups.length;
  if (missing < 1) return null;
  groups.splice(headLength, 0, ...new Array(missing).fill(0));
  return groups;
}

/** RFC 5952 text: lower-case hex, no leading zeros, the longest run of two or more zero groups as "::". */
function formatIPv6(groups) {
  let bestStart = -1;
  let bestLength = 1;
  for (let i = 0; i < 8;) {
    if (groups[i] !== 0) { i++; continue; }
    let j = i;
    while (j < 8 && groups[j] === 0) j++;
    if (j - i > bestLength) { bestStart = i; bestLength = j - i; }
    i = j;
  }
  const hex = (list) => list.map((g) => g.toString(16)).join(':');
  if (bestStart < 0) return hex(groups);
  return `${hex(groups.slice(0, bestStart))}::${hex(groups.slice(bestStart + bestLength))}`;
}

// ::ffff:a.b.c.d, an IPv4 client of a dual-stack socket, and ::a.b.c.d, the
// deprecated IPv4-compatible form, in any spelling: both carry an IPv4
// address, and a list must see that address whichever way it is written.
// Of ::/96 only :: (unspecified) and ::1 (loopback) are IPv6 of their own.
function embeddedIPv4(g) {
  if (g[0] !== 0 || g[1] !== 0 || g[2] !== 0 || g[3] !== 0 || g[4] !== 0) return false;
  if (g[5] === 0xffff) return true;
  return g[5] === 0 && (g[6] !== 0 || g[7] > 1);
}

/**
 * An address parsed: { version: 4, bytes } or { version: 6, groups }, with an
 * IPv4-mapped or IPv4-compatible IPv6 address given as IPv4. Null for anything that is not an
 * address.
 */
function parseAddress(text) {
  if (typeof text !== 'string' || text === '' || text.length > MAX_TEXT) return null;
  if (!text.includes(':')) {
    const bytes = parseIPv4(text);
    return bytes && { version: 4, bytes };
  }
  const groups = parseIPv6(text);
  if (!groups) return null;
  if (embeddedIPv4(groups)) {
    return { version: 4, bytes: [groups[6] >> 8, groups[6] & 0xff, groups[7] >> 8, groups[7] & 0xff] };
  }
  return { version: 6, groups };
}

function format(a) {
  return a.version === 4 ? a.bytes.join('.') : formatIPv6(a.groups);
}

/** The canonical text of an address (IPv4-mapped and -compatible as IPv4, no zone), or null when it is none. */
function normalizeAddress(text) {
  // A valid dotted quad is its own canonical form.
  if (typeof text === 'string' && text.length <= 15 && !text.includes(':')) return parseIPv4(text) && text;
  const a = parseAddress(text);
  return a && format(a);
}

/**
 * The client key of an address: IPv4 whole, IPv6 by its /56 prefix, since a
 * subscriber is usually handed a whole /56 or more and could otherwise
 * multiply its budget at will. Null when the text is no address.
 */
function addressKey(text) {
  if (typeof text === 'string' && text.length <= 15 && !text.includes(':')) return parseIPv4(text) && text;
  const a = parseAddress(text);
  if (!a) return null;
  if (a.version === 4) return format(a);
  const g = a.groups;
  return `${formatIPv6([g[0], g[1], g[2], g[3] & 0xff00, 0, 0, 0, 0])}/56`;
}

/** The groups of an IPv6 address with all but the first `bits` bits cleared. */
function prefixGroups(groups, bits) {
  const out = groups.slice();
  for (let i = 0; i < 8; i++) {
    const keep = Math.min(16, Math.max(0, bits - i * 16));
    out[i] &= keep === 0 ? 0 : (0xffff << (16 - keep)) & 0xffff;
  }
  return out;
}

// The address the framework settled, honouring its proxy settings (Express
// `trust proxy`, Fastify `trustProxy`, Koa `app.proxy`), else the peer's.
function rawAddress(req) {
  const ip = req.ip;
  if (typeof ip === 'string' && ip !== '') return ip;
  const socket = req.socket;
  return socket ? socket.remoteAddress : undefined;
}

/** The canonical client address of a request, or null when it has none that parses (a socket already gone, a forged forwarded value). */
function clientAddress(req) {
  return normalizeAddress(rawAddress(req));
}

/** The /56-grouped key of a request's client address, or null. */
function clientAddressKey(req) {
  return addressKey(rawAddress(req));
}

module.exports = { parseAddress, formatIPv6, prefixGroups, normalizeAddress, addressKey, rawAddress, clientAddress, clientAddressKey };
