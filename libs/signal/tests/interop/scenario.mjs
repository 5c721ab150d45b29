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
export async function converse(a, b, { seed, rounds, category }) {
  const random = rng(seed);
  const recent = [];
  let sent = 0, received = 0, duplicates = 0, aTurn = true;
  for (let round = 0; round < rounds; round++) {
    if (round > 0 && random() < 0.6) aTurn = !aTurn;
    const [from, to] = aTurn ? [a, b] : [b, a];
    const burst = [];
    for (let n = 1 + Math.floor(random() * 12); n > 0; n--) {
      const text = `message ${sent++} seed ${seed}`;
      burst.push({ from, to, text, message: await from.encrypt(to, enc(text)) });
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
      recent.push(item);
      if (random() < 0.12) {
        const again = recent[recent.length - 1 - Math.floor(random() * Math.min(recent.length, 15))];
        const error = await expectFailure(again.to.decrypt(again.from, again.message.type, again.message.ciphertext));
        assert.equal(category(error), 'DuplicatedMessage', `seed ${seed}: ${error.message}`);
        duplicates++;
      }
    }
    if (recent.length > 30) recent.splice(0, recent.length - 15);
  }
  return { sent, received, duplicates };
}
