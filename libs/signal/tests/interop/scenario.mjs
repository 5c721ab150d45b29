// Shared scenario pieces: a seeded generator, parties of either implementation, conversations.
import assert from 'node:assert/strict';
import { NodeParty, ToolParty } from './node_party.mjs';

export const enc = (text) => new TextEncoder().encode(text);
export const dec = (bytes) => new TextDecoder().decode(bytes);

// mulberry32: small, seedable, good enough to shuffle test traffic.
export function rng(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

let counter = 0;
export async function makeParty(kind, L, peer, name, registrationId) {
  if (kind === 'node') return new NodeParty(L, name, 1, registrationId);
  return ToolParty.create(peer, `p${++counter}`, name, 1, registrationId);
}

export async function expectFailure(promise) {
  try {
    await promise;
  } catch (error) {
    return error;
  }
  assert.fail('expected a failure');
}

// Rounds of bursts from one side, delivered shuffled with losses and repeats. Each delivered
// message must decrypt once to its text; each repeat must be refused as a duplicate.
// `onSent`, when given, sees every message sent; `observe` every delivered one after it decrypted.
export async function converse(a, b, { seed, rounds, category, onSent, observe }) {
  const random = rng(seed);
  const recent = [];
  let sent = 0, received = 0, duplicates = 0, aTurn = true;
  for (let round = 0; round < rounds; round++) {
    // Stretches of 20 rounds: near ping-pong with short bursts, balanced bursts, and stretches
    // where one side (a different one each time) does most of the talking.
    const stretch = Math.floor(round / 20) % 3;
    if (round > 0 && random() < [0.9, 0.6, 0.6][stretch]) aTurn = !aTurn;
    const [from, to] = aTurn ? [a, b] : [b, a];
    const quiet = stretch === 2 && (Math.floor(round / 60) % 2 === 0) === aTurn;
    const burst = [];
    for (let n = quiet ? 1 : 1 + Math.floor(random() * (stretch === 0 ? 2 : 12)); n > 0; n--) {
      const text = `message ${sent++} seed ${seed}`;
      burst.push({ from, to, text, message: await from.encrypt(to, enc(text)) });
      if (onSent) onSent(burst[burst.length - 1]);
    }
    for (let i = burst.length - 1; i > 0; i--) {
      const j = Math.floor(random() * (i + 1));
      [burst[i], burst[j]] = [burst[j], burst[i]];
    }
    for (const item of burst) {
      if (random() < 0.04) continue; // lost
      const plain = await item.to.decrypt(item.from, item.message.type, item.message.ciphertext);
      assert.equal(dec(plain), item.text, `seed ${seed}`);
      received++;
      if (observe) await observe(item);
      recent.push(item);
      if (random() < 0.12) {
        // Ping-pong turns a ratchet step per message and only five receiving chains are kept, so
        // a repeat there comes from the last few messages.
        const reach = Math.min(recent.length, stretch === 0 ? 3 : 15);
        const again = recent[recent.length - 1 - Math.floor(random() * reach)];
        const error = await expectFailure(again.to.decrypt(again.from, again.message.type, again.message.ciphertext));
        assert.equal(category(error), 'DuplicatedMessage', `seed ${seed}: ${error.message}`);
        duplicates++;
      }
    }
    if (recent.length > 30) recent.splice(0, recent.length - 15);
  }
  return { sent, received, duplicates };
}

// Protobuf fields of one message as [number, value] pairs (varints as numbers, bytes as arrays).
function fields(bytes) {
  const out = [];
  let at = 0;
  const varint = () => { let v = 0, shift = 0, b; do { b = bytes[at++]; v += (b & 0x7f) * 2 ** shift; shift += 7; } while (b & 0x80); return v; };
  while (at < bytes.length) {
    const key = varint();
    if ((key & 7) === 0) out.push([Math.floor(key / 8), varint()]);
    else { const n = varint(); out.push([Math.floor(key / 8), bytes.slice(at, at + n)]); at += n; }
  }
  return out;
}

// The post-quantum ratchet message a Signal message carries: { epoch, type } (type 0..6:
// none, header, key, key with ack, ack, ciphertext 1, ciphertext 2), or null without one.
export function pqMessageOf(type, ciphertext) {
  let bytes = Uint8Array.from(Buffer.from(ciphertext, 'base64'));
  if (type === 3) bytes = fields(bytes.slice(1)).find(([n]) => n === 4)[1];
  const pq = fields(bytes.slice(1, bytes.length - 8)).find(([n]) => n === 5);
  if (!pq) return null;
  const m = pq[1];
  let at = 1;
  const varint = () => { let v = 0, shift = 0, b; do { b = m[at++]; v += (b & 0x7f) * 2 ** shift; shift += 7; } while (b & 0x80); return v; };
  const epoch = varint();
  varint(); // the chain index
  return { epoch, type: m[at] };
}
