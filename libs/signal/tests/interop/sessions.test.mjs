// Sessions between our peer tool and libsignal 0.90.0 (the release that still accepts peers
// without the post-quantum ratchet): set-up both ways, long conversations, and the error table.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import * as L from 'libsignal-090';
import * as L103 from 'libsignal-103';
import { Peer, b64, unb64 } from './peer.mjs';
import { NodeParty, ToolParty, category } from './node_party.mjs';
import { converse, dec, enc, expectFailure, makeParty } from './scenario.mjs';

const SEED = Number(process.env.SIGPROTO_SEED ?? 4242);
const NOW = 1760000000000;
const uuid = (n) => `${String(n).padStart(8, '0')}-dcc3-4d11-975f-74d61598733f`;

let peer;
before(() => {
  console.log(`sessions: seed ${SEED}`);
  peer = new Peer(SEED);
});
after(() => peer.close());

const other = (kind) => (kind === 'tool' ? 'node' : 'tool');

async function kyberUses(party) {
  return party.stores ? party.stores.kyberUses : (await peer.call('party.info', { party: party.id })).kyberUses;
}
async function preKeyIds(party) {
  return party.stores ? [...party.stores.preKeys.keys()] : (await peer.call('party.info', { party: party.id })).preKeyIds;
}

async function record(party, remote) {
  if (party.stores) return b64(party.stores.sessions.get(party.remote(remote).toString()));
  return (await peer.call('session.get', { party: party.id, remote: party.remote(remote) })).record;
}
async function setRecord(party, remote, bytes) {
  if (party.stores) party.stores.sessions.set(party.remote(remote).toString(), unb64(bytes));
  else await peer.call('session.set', { party: party.id, remote: party.remote(remote), record: bytes });
}

describe('session matrix', () => {
  const cases = [];
  for (const initiator of ['tool', 'node'])
    for (const oneTime of [true, false])
      for (const names of ['service ids', 'plain names'])
        cases.push({ initiator, oneTime, names });

  for (const c of cases) {
    test(`${c.initiator} initiates, ${c.oneTime ? 'with' : 'without'} one-time pre-key, ${c.names}`, async () => {
      const [nameA, nameB] = c.names === 'service ids'
        ? [uuid(1), uuid(2)] : ['acc1/1/0a0b', 'acc2/account-store'];
      const alice = await makeParty(c.initiator, L, peer, nameA, 101);
      const bob = await makeParty(other(c.initiator), L, peer, nameB, 202);
      await alice.processBundle(bob, await bob.bundle(9, c.oneTime));

      const early = [];
      for (let i = 0; i < 3; i++) {
        const m = await alice.encrypt(bob, enc(`early ${i}`));
        assert.equal(m.type, 3);
        early.push(m);
      }
      const info = await peer.call('record.roundtrip', { kind: 'prekeymessage', bytes: early[0].ciphertext });
      assert.equal(info.registrationId, 101);
      assert.equal(info.preKeyId, c.oneTime ? 9 : null);
      if (c.initiator === 'tool') assert.equal(info.hasAddresses, c.names === 'service ids');

      assert.equal(dec(await bob.decrypt(alice, 3, early[1].ciphertext)), 'early 1');
      assert.equal(dec(await bob.decrypt(alice, 3, early[0].ciphertext)), 'early 0');
      const uses = await kyberUses(bob);
      assert.equal(uses.length, 1);
      assert.equal(uses[0].kyberId, 9);
      assert.equal(uses[0].signedId, 9);
      assert.deepEqual(await preKeyIds(bob), []);

      const reply = await bob.encrypt(alice, enc('reply'));
      assert.equal(reply.type, 2);
      assert.equal(dec(await alice.decrypt(bob, 2, reply.ciphertext)), 'reply');
      const after = await alice.encrypt(bob, enc('after reply'));
      assert.equal(after.type, 2);
      assert.equal(dec(await bob.decrypt(alice, 2, after.ciphertext)), 'after reply');
      assert.equal(dec(await bob.decrypt(alice, 3, early[2].ciphertext)), 'early 2');
      assert.equal(category(await expectFailure(bob.decrypt(alice, 3, early[2].ciphertext))), 'DuplicatedMessage');
      assert.equal((await kyberUses(bob)).length, 1);
    });
  }
});

describe('long conversations', () => {
  for (const initiator of ['tool', 'node']) {
    test(`${initiator} initiates; reordering, losses and repeats`, async () => {
      const alice = await makeParty(initiator, L, peer, uuid(11), 1);
      const bob = await makeParty(other(initiator), L, peer, uuid(12), 2);
      await alice.processBundle(bob, await bob.bundle(1));
      const stats = await converse(alice, bob, { seed: SEED + (initiator === 'tool' ? 1 : 2), rounds: 110, category });
      assert.ok(stats.received >= 500, `only ${stats.received} delivered`);
      assert.ok(stats.duplicates >= 30);
      // Each side's record, as it stands mid-conversation, re-serializes identically on the other.
      for (const [party, remote] of [[alice, bob], [bob, alice]]) {
        const bytes = await record(party, remote);
        const inTool = await peer.call('record.roundtrip', { kind: 'session', bytes });
        assert.equal(inTool.bytes, bytes);
        for (const lib of [L, L103]) {
          const inNode = lib.SessionRecord.deserialize(unb64(bytes));
          assert.equal(b64(inNode.serialize()), bytes);
          assert.equal(inNode.localRegistrationId(), inTool.localRegistrationId);
          assert.equal(inNode.remoteRegistrationId(), inTool.remoteRegistrationId);
        }
      }
    });
  }
});

// A party's identity and session move to the other implementation mid-conversation, with skipped
// message keys outstanding, and the conversation goes on.
test('record handoff both ways keeps the conversation going', async () => {
  const alice = await makeParty('tool', L, peer, uuid(41), 41);
  let bob = await makeParty('node', L, peer, uuid(42), 42);
  await alice.processBundle(bob, await bob.bundle(1));
  await converse(alice, bob, { seed: SEED + 3, rounds: 30, category });

  const bobTool = new ToolParty(peer, 'bob-handed', bob.name, 1);
  await peer.call('party.new', { party: bobTool.id, address: { name: bob.name, device: 1 },
    registrationId: 42, identity: b64(bob.identity.serialize()) });
  await setRecord(bobTool, alice, await record(bob, alice));
  assert.equal(await record(bobTool, alice), await record(bob, alice));
  bob = bobTool;
  await converse(alice, bob, { seed: SEED + 4, rounds: 30, category });

  const aliceNode = new NodeParty(L, alice.name, 1, 41, L.IdentityKeyPair.deserialize(unb64(alice.identity)));
  await setRecord(aliceNode, bob, await record(alice, bob));
  const stats = await converse(aliceNode, bob, { seed: SEED + 5, rounds: 30, category });
  assert.ok(stats.received > 100);
});

// Each case gives the same category of error whichever side receives.
describe('negative cases', () => {
  async function established(receiverKind) {
    const sender = await makeParty(other(receiverKind), L, peer, uuid(21), 5);
    const receiver = await makeParty(receiverKind, L, peer, uuid(22), 6);
    await sender.processBundle(receiver, await receiver.bundle(3));
    const first = await sender.encrypt(receiver, enc('first'));
    await receiver.decrypt(sender, first.type, first.ciphertext);
    const reply = await receiver.encrypt(sender, enc('reply'));
    await sender.decrypt(receiver, reply.type, reply.ciphertext);
    return { sender, receiver };
  }
  const flip = (ciphertext, index, mask) => {
    const bytes = unb64(ciphertext);
    const at = index < 0 ? bytes.length + index : index;
    bytes[at] ^= mask;
    return b64(bytes);
  };
  const setVersion = (ciphertext, byte) => {
    const bytes = unb64(ciphertext);
    bytes[0] = byte;
    return b64(bytes);
  };
  // A fresh PreKey message from a new sender to the receiver, for cases about the set-up itself.
  async function freshPreKeyMessage(sender, receiver, n) {
    const fresh = await makeParty(sender.stores ? 'node' : 'tool', L, peer, uuid(50 + n), 50 + n);
    await fresh.processBundle(receiver, await receiver.bundle(50 + n));
    return { fresh, message: await fresh.encrypt(receiver, enc('set-up')) };
  }
  // Drops protobuf fields 7 and 8 (the Kyber id and ciphertext) from a PreKey message.
  function withoutKyber(ciphertext) {
    const bytes = unb64(ciphertext);
    const kept = [bytes[0]];
    let at = 1;
    const varint = () => { let v = 0, shift = 0, b; do { b = bytes[at++]; v += (b & 0x7f) * 2 ** shift; shift += 7; } while (b & 0x80); return v; };
    while (at < bytes.length) {
      const start = at;
      const key = varint();
      if ((key & 7) === 0) varint(); else { const n = varint(); at += n; }
      if (key >>> 3 !== 7 && key >>> 3 !== 8) kept.push(...bytes.slice(start, at));
    }
    return b64(Uint8Array.from(kept));
  }

  const cases = [
    { why: 'PreKey message of version 3', expect: 'InvalidMessage', run: async ({ sender, receiver }) => {
      const { fresh, message } = await freshPreKeyMessage(sender, receiver, 1);
      return receiver.decrypt(fresh, 3, setVersion(message.ciphertext, 0x34));
    } },
    { why: 'PreKey message of version 4 without Kyber fields', expect: 'InvalidMessage', run: async ({ sender, receiver }) => {
      const { fresh, message } = await freshPreKeyMessage(sender, receiver, 2);
      return receiver.decrypt(fresh, 3, withoutKyber(message.ciphertext));
    } },
    { why: 'MAC byte flipped', expect: 'InvalidMessage', run: async ({ sender, receiver }) => {
      const m = await sender.encrypt(receiver, enc('a message long enough to have a body'));
      return receiver.decrypt(sender, 2, flip(m.ciphertext, -1, 1));
    } },
    { why: 'body byte flipped', expect: 'InvalidMessage', run: async ({ sender, receiver }) => {
      const m = await sender.encrypt(receiver, enc('a message long enough to have a body'));
      return receiver.decrypt(sender, 2, flip(m.ciphertext, 60, 1));
    } },
    { why: 'version 5', expect: 'UnrecognizedVersion', run: async ({ sender, receiver }) => {
      const m = await sender.encrypt(receiver, enc('x'));
      return receiver.decrypt(sender, 2, setVersion(m.ciphertext, 0x54));
    } },
    { why: 'version 2', expect: 'LegacyVersion', run: async ({ sender, receiver }) => {
      const m = await sender.encrypt(receiver, enc('x'));
      return receiver.decrypt(sender, 2, setVersion(m.ciphertext, 0x24));
    } },
    { why: 'bad signed pre-key signature', expect: 'SignatureValidationFailed', run: async ({ sender, receiver }) => {
      const bundle = await sender.bundle(40);
      bundle.signedPreKeySignature = flip(bundle.signedPreKeySignature, 3, 1);
      return receiver.processBundle(sender, bundle);
    } },
    { why: 'bad Kyber pre-key signature', expect: 'SignatureValidationFailed', run: async ({ sender, receiver }) => {
      const bundle = await sender.bundle(41);
      bundle.kyberPreKeySignature = flip(bundle.kyberPreKeySignature, 3, 1);
      return receiver.processBundle(sender, bundle);
    } },
    { why: 'untrusted identity', expect: 'UntrustedIdentity', run: async ({ sender, receiver }) => {
      const impostor = await makeParty(sender.stores ? 'node' : 'tool', L, peer, sender.name, 77);
      return receiver.processBundle(impostor, await impostor.bundle(42));
    } },
    { why: 'counter jump over the limit', expect: 'InvalidMessage', run: async ({ sender, receiver }) => {
      const advanced = await peer.call('session.advance_sender', { record: await record(sender, receiver), steps: 25001 });
      await setRecord(sender, receiver, advanced.record);
      const m = await sender.encrypt(receiver, enc('from the future'));
      return receiver.decrypt(sender, m.type, m.ciphertext);
    } },
    { why: 'one-time pre-key already consumed', expect: 'InvalidPreKeyId', run: async ({ sender, receiver }) => {
      const bundle = await receiver.bundle(43);
      const first = await makeParty(sender.stores ? 'node' : 'tool', L, peer, uuid(31), 8);
      const second = await makeParty(sender.stores ? 'node' : 'tool', L, peer, uuid(32), 9);
      await first.processBundle(receiver, bundle);
      await second.processBundle(receiver, bundle);
      const m1 = await first.encrypt(receiver, enc('one'));
      await receiver.decrypt(first, m1.type, m1.ciphertext);
      const m2 = await second.encrypt(receiver, enc('two'));
      return receiver.decrypt(second, m2.type, m2.ciphertext);
    } },
    { why: 'unanswered session older than 30 days', expect: 'SessionNotFound', run: async ({ sender, receiver }) => {
      const fresh = await makeParty(sender.stores ? 'node' : 'tool', L, peer, uuid(33), 10);
      await fresh.processBundle(receiver, await receiver.bundle(44));
      const later = NOW + 31 * 24 * 3600 * 1000;
      return fresh.encrypt(receiver, enc('late'), fresh.stores ? new Date(later) : later);
    } },
  ];

  for (const c of cases) {
    test(c.why, async () => {
      const seen = {};
      for (const receiverKind of ['tool', 'node']) {
        const error = await expectFailure(c.run(await established(receiverKind)));
        seen[receiverKind] = category(error);
        if (process.env.SIGPROTO_VERBOSE || seen[receiverKind] !== c.expect) console.log(`${c.why} (${receiverKind} receives): ${error.message}`);
      }
      assert.deepEqual(seen, { tool: c.expect, node: c.expect });
    });
  }
});
