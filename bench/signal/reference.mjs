// The reference half of the benchmark: libsignal 0.103.0 through Node, plus the crystals-kyber
// package as a Kyber1024 baseline (libsignal's Node API has Kyber key generation but no
// encapsulation or decapsulation of its own). It serves one measure per request, so that the
// benchmark can interleave ours and this one run by run: each stdin line is {"measure": name},
// each answer one JSON line {"us": microseconds} or {"error": text}. The first line it writes is
// {"ready": true}, once its sessions are set up.
import { createRequire } from 'node:module';
import { resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { pathToFileURL } from 'node:url';

const interop = process.argv[2];
const counts = JSON.parse(process.argv[3]);
const L = await import(pathToFileURL(resolve(interop, 'node_modules/libsignal-103/dist/index.js')).href);
const kyberJs = createRequire(resolve(interop, 'package.json'))('crystals-kyber');
const { NodeParty } = await import(pathToFileURL(resolve(interop, 'node_party.mjs')).href);

const now = () => Number(process.hrtime.bigint()) / 1e3; // microseconds

// libsignal 0.103 takes the local address as well; wrap the 0.90-shaped party calls.
class Party103 extends NodeParty {
  constructor(...args) {
    super(...args);
    // Keep session records as objects, as our in-memory store does, so that neither side pays
    // for a serialization round per message.
    const records = new Map();
    const L = this.L;
    this.stores.session = new (class extends L.SessionStore {
      async saveSession(name, record) { records.set(name.toString(), record); }
      async getSession(name) { return records.get(name.toString()) ?? null; }
      async getExistingSessions(names) { return names.map((n) => records.get(n.toString()) ?? null); }
    })();
  }
  async processBundle(peer, bundle) {
    await this.L.processPreKeyBundle(this.toLibsignalBundle(bundle), this.remote(peer), this.address,
      this.stores.session, this.stores.identity, new Date());
  }
  async encrypt(peer, plaintext) {
    const m = await this.L.signalEncrypt(plaintext, this.remote(peer), this.address, this.stores.session,
      this.stores.identity, new Date());
    return { type: m.type(), bytes: m.serialize() };
  }
  async decryptBytes(peer, type, bytes) {
    const L = this.L;
    if (type === 3) {
      return L.signalDecryptPreKey(L.PreKeySignalMessage.deserialize(bytes), this.remote(peer), this.address,
        this.stores.session, this.stores.identity, this.stores.preKey, this.stores.signed, this.stores.kyber);
    }
    return L.signalDecrypt(L.SignalMessage.deserialize(bytes), this.remote(peer), this.address,
      this.stores.session, this.stores.identity);
  }
}

const uuid = (n) => `${String(n).padStart(8, '0')}-dcc3-4d11-975f-74d61598733f`;

// Protobuf varints and fields, enough to move one number of a Signal message.
function readVarint(bytes, at) {
  let value = 0, shift = 0, b;
  do { b = bytes[at++]; value += (b & 0x7f) * 2 ** shift; shift += 7; } while (b & 0x80);
  return { value, at };
}
function varint(value) {
  const out = [];
  for (; value >= 0x80; value = Math.floor(value / 128)) out.push((value % 128) | 0x80);
  out.push(value);
  return out;
}
// A Whisper message with field `number` replaced by `content` (bytes) or a varint; the MAC is
// kept, so it no longer fits: the receiver walks its chain and then refuses the message.
function withField(message, number, content) {
  const body = message.subarray(1, message.length - 8);
  const parts = [message.subarray(0, 1)];
  for (let at = 0; at < body.length;) {
    const start = at;
    const key = readVarint(body, at);
    at = key.at;
    if ((key.value & 7) === 0) at = readVarint(body, at).at;
    else { const n = readVarint(body, at); at = n.at + n.value; }
    if (key.value >>> 3 !== number) { parts.push(body.subarray(start, at)); continue; }
    const value = typeof content === 'number' ? varint(content) : [...varint(content.length), ...content];
    parts.push(Uint8Array.of(...varint(key.value), ...value));
  }
  parts.push(message.subarray(message.length - 8));
  return Buffer.concat(parts);
}
function fieldOf(message, number) {
  const body = message.subarray(1, message.length - 8);
  for (let at = 0; at < body.length;) {
    const key = readVarint(body, at);
    at = key.at;
    if ((key.value & 7) === 0) {
      const v = readVarint(body, at);
      if (key.value >>> 3 === number) return v.value;
      at = v.at;
    } else {
      const n = readVarint(body, at);
      if (key.value >>> 3 === number) return body.subarray(n.at, n.at + n.value);
      at = n.at + n.value;
    }
  }
  throw new Error(`no field ${number}`);
}
// The post-quantum field (version ‖ epoch ‖ index ‖ …) with its index moved by `jump`.
function pqJumped(pq, jump) {
  const epoch = readVarint(pq, 1);
  const index = readVarint(pq, epoch.at);
  return Uint8Array.of(...pq.subarray(0, epoch.at), ...varint(index.value + jump), ...pq.subarray(index.at));
}

// Two parties with a session answered both ways, and a message from alice to bob (not delivered).
async function conversation(n) {
  const alice = new Party103(L, uuid(n), 1, n), bob = new Party103(L, uuid(n + 1), 1, n + 1);
  await alice.processBundle(bob, await bob.bundle(1));
  for (let i = 0; i < 3; i++) {
    const a = await alice.encrypt(bob, new Uint8Array(10));
    await bob.decryptBytes(alice, a.type, a.bytes);
    const b = await bob.encrypt(alice, new Uint8Array(10));
    await alice.decryptBytes(bob, b.type, b.bytes);
  }
  const m = await alice.encrypt(bob, new Uint8Array(100).fill(1));
  return { alice, bob, m };
}

const talk = await conversation(1);
const forged = await conversation(3);
const forgedCounter = withField(forged.m.bytes, 2, fieldOf(forged.m.bytes, 2) + counts.farJump);
const forgedPq = withField(forged.m.bytes, 5, pqJumped(fieldOf(forged.m.bytes, 5), counts.farJump));
let sessionSerial = 10;

async function refused(bytes) {
  const start = now();
  try {
    await forged.bob.decryptBytes(forged.alice, 2, bytes);
  } catch {
    return now() - start;
  }
  throw new Error('a forged message was accepted');
}

const measures = {
  // Messages in bursts of ten, alternating direction, each encrypted and decrypted once.
  async messages() {
    const payload = new Uint8Array(100).fill(7);
    const start = now();
    for (let i = 0; i < counts.messages; i++) {
      const [from, to] = Math.floor(i / 10) % 2 === 0 ? [talk.alice, talk.bob] : [talk.bob, talk.alice];
      const m = await from.encrypt(to, payload);
      await to.decryptBytes(from, m.type, m.bytes);
    }
    return now() - start;
  },
  async kyber_keygen() {
    const start = now();
    for (let i = 0; i < counts.kyber; i++) L.KEMKeyPair.generate();
    return (now() - start) / counts.kyber;
  },
  // Bundle processing (encapsulation inside), then the first PreKey message (decapsulation inside).
  async bundle() {
    this.pairs = [];
    const bundles = [];
    for (let i = 0; i < counts.sessions; i++) {
      const bob = new Party103(L, uuid(1000 + sessionSerial), 1, 3);
      this.pairs.push({ alice: new Party103(L, uuid(5000 + sessionSerial++), 1, 4), bob });
      bundles.push(await bob.bundle(1));
    }
    const start = now();
    for (let i = 0; i < counts.sessions; i++) await this.pairs[i].alice.processBundle(this.pairs[i].bob, bundles[i]);
    return (now() - start) / counts.sessions;
  },
  async prekey_decrypt() {
    if (!this.pairs) await this.bundle();
    const first = [];
    for (const p of this.pairs) first.push(await p.alice.encrypt(p.bob, new Uint8Array(100)));
    const start = now();
    for (let i = 0; i < this.pairs.length; i++) await this.pairs[i].bob.decryptBytes(this.pairs[i].alice, first[i].type, first[i].bytes);
    this.pairs = null;
    return (now() - start) / counts.sessions;
  },
  far_counter() { return refused(forgedCounter); },
  far_pq_index() { return refused(forgedPq); },
  js_keygen() {
    const start = now();
    for (let i = 0; i < counts.js; i++) kyberJs.KeyGen1024();
    return (now() - start) / counts.js;
  },
  js_encaps() {
    this.js = Array.from({ length: counts.js }, () => kyberJs.KeyGen1024());
    const start = now();
    this.encs = this.js.map(([pk]) => kyberJs.Encrypt1024(pk));
    return (now() - start) / counts.js;
  },
  js_decaps() {
    if (!this.encs) measures.js_encaps();
    const start = now();
    this.encs.forEach(([c], i) => kyberJs.Decrypt1024(c, this.js[i][1]));
    this.encs = null;
    return (now() - start) / counts.js;
  },
};

console.log(JSON.stringify({ ready: true }));
for await (const line of createInterface({ input: process.stdin })) {
  if (!line) continue;
  const { measure } = JSON.parse(line);
  try {
    if (!Object.hasOwn(measures, measure)) throw new Error(`no measure ${measure}`);
    console.log(JSON.stringify({ us: await measures[measure].call(measures) }));
  } catch (error) {
    console.log(JSON.stringify({ error: String(error.message ?? error) }));
  }
}
