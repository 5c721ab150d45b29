// The reference half of the benchmark: the same measures on libsignal 0.103.0 through Node, plus
// the crystals-kyber package as a second Kyber1024 baseline (libsignal's Node API exposes Kyber key
// generation but not encapsulation or decapsulation on their own), and PQClean's C ML-KEM-768 and
// ML-KEM-1024 as the native KEM baseline. Prints one JSON line.
import { createRequire } from 'node:module';
import { resolve } from 'node:path';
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
const result = {};

{
  // Messages: bursts of ten, alternating direction, each encrypted and decrypted once.
  const alice = new Party103(L, uuid(1), 1, 1), bob = new Party103(L, uuid(2), 1, 2);
  await alice.processBundle(bob, await bob.bundle(1));
  const payload = new Uint8Array(100).fill(7);
  const start = now();
  for (let i = 0; i < counts.messages; i++) {
    const [from, to] = Math.floor(i / 10) % 2 === 0 ? [alice, bob] : [bob, alice];
    const m = await from.encrypt(to, payload);
    await to.decryptBytes(from, m.type, m.bytes);
  }
  result.messages_us = now() - start;
}
{
  let start = now();
  for (let i = 0; i < counts.kyber; i++) L.KEMKeyPair.generate();
  result.kyber_keygen_us = (now() - start) / counts.kyber;

  // Bundle processing (encapsulation inside) and the first PreKey message (decapsulation inside).
  const bundles = [];
  const parties = [];
  for (let i = 0; i < counts.sessions; i++) {
    const bob = new Party103(L, uuid(1000 + i), 1, 3);
    parties.push({ alice: new Party103(L, uuid(5000 + i), 1, 4), bob });
    bundles.push(await bob.bundle(1));
  }
  start = now();
  for (let i = 0; i < counts.sessions; i++) await parties[i].alice.processBundle(parties[i].bob, bundles[i]);
  result.bundle_us = (now() - start) / counts.sessions;
  const first = [];
  for (const p of parties) first.push(await p.alice.encrypt(p.bob, new Uint8Array(100)));
  start = now();
  for (let i = 0; i < counts.sessions; i++) await parties[i].bob.decryptBytes(parties[i].alice, first[i].type, first[i].bytes);
  result.prekey_decrypt_us = (now() - start) / counts.sessions;

  start = now();
  const pairs = [];
  for (let i = 0; i < counts.kyber; i++) pairs.push(kyberJs.KeyGen1024());
  result.js_keygen_us = (now() - start) / counts.kyber;
  start = now();
  const encs = pairs.map(([pk]) => kyberJs.Encrypt1024(pk));
  result.js_encaps_us = (now() - start) / counts.kyber;
  start = now();
  encs.forEach(([c], i) => kyberJs.Decrypt1024(c, pairs[i][1]));
  result.js_decaps_us = (now() - start) / counts.kyber;
}
{
  // One PreKey message whose counter is just under the forward-jump limit (one round: setting it
  // up costs thousands of encryptions through the bridge).
  const alice = new Party103(L, uuid(7), 1, 7), bob = new Party103(L, uuid(8), 1, 8);
  await alice.processBundle(bob, await bob.bundle(1));
  for (let i = 0; i < counts.farCounter; i++) await alice.encrypt(bob, new Uint8Array(1));
  const far = await alice.encrypt(bob, new Uint8Array(100).fill(1));
  const start = now();
  await bob.decryptBytes(alice, far.type, far.bytes);
  result.far_prekey_us = now() - start;
}
{
  // PQClean's portable C ML-KEM through its native Node addon (installed by npm ci in this
  // folder), the native baseline for our lattice core.
  const require = createRequire(new URL('./package.json', import.meta.url));
  let pqclean;
  try {
    pqclean = require('pqclean');
    new pqclean.KEM('ml-kem-768'); // present only once the package's install step ran
  } catch (error) {
    throw new Error(`PQClean's native addon is not built: run "npm rebuild pqclean --ignore-scripts=false" in bench/signal (${error.message})`);
  }
  for (const [name, key] of [['ml-kem-768', 'mlkem768'], ['ml-kem-1024', 'mlkem1024']]) {
    const kem = new pqclean.KEM(name);
    let start = now();
    const pairs = [];
    for (let i = 0; i < counts.kyber; i++) pairs.push(kem.keypair());
    result[`${key}_keygen_us`] = (now() - start) / counts.kyber;
    start = now();
    const encs = pairs.map((p) => kem.generateKey(p.publicKey));
    result[`${key}_encaps_us`] = (now() - start) / counts.kyber;
    start = now();
    encs.forEach((e, i) => kem.decryptKey(pairs[i].privateKey, e.encryptedKey));
    result[`${key}_decaps_us`] = (now() - start) / counts.kyber;
  }
}
console.log(JSON.stringify(result));
