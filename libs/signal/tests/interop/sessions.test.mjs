// Sessions between our peer tool and libsignal 0.103.0, which runs the post-quantum ratchet in
// every session: set-up both ways, long conversations through several of its epochs, record
// handoff, the error table, and what a peer on 0.90.0 (before the ratchet was required) gets.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import * as L from 'libsignal-103';
import * as L090 from 'libsignal-090';
import { Peer, b64, unb64 } from './peer.mjs';
import { NodeParty, ToolParty, category } from './node_party.mjs';
import { converse, dec, enc, expectFailure, makeParty, pqMessageOf, rng } from './scenario.mjs';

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
  // Post-quantum ratchet states seen in each implementation's records, over both conversations.
  const states = { tool: new Set(), node: new Set() };
  for (const initiator of ['tool', 'node']) {
    test(`${initiator} initiates; reordering, losses and repeats through several post-quantum epochs`, async () => {
      const alice = await makeParty(initiator, L, peer, uuid(11), 1);
      const bob = await makeParty(other(initiator), L, peer, uuid(12), 2);
      await alice.processBundle(bob, await bob.bundle(1));
      // Every ratchet message type on the wire, and every state each side's record passes through
      // (the Node side's records read by the tool).
      const wireTypes = new Set();
      const here = new Set();
      let maxEpoch = 0;
      const onSent = (item) => {
        const pq = pqMessageOf(item.message.type, item.message.ciphertext);
        assert.ok(pq, 'every message carries a post-quantum ratchet message');
        wireTypes.add(pq.type);
        maxEpoch = Math.max(maxEpoch, pq.epoch);
      };
      const observe = async (item) => {
        for (const [party, remote] of [[item.to, item.from], [item.from, item.to]]) {
          const info = await peer.call('record.roundtrip', { kind: 'session', bytes: await record(party, remote) });
          states[party.stores ? 'node' : 'tool'].add(info.pqState);
          here.add(info.pqState);
        }
      };
      const stats = await converse(alice, bob, { seed: SEED + (initiator === 'tool' ? 1 : 2), rounds: 300, category, onSent, observe });
      assert.ok(stats.received >= 1000, `only ${stats.received} delivered`);
      assert.ok(stats.duplicates >= 50);
      assert.deepEqual([...wireTypes].sort(), [0, 1, 2, 3, 4, 5, 6]);
      assert.ok(maxEpoch >= 4, `only reached epoch ${maxEpoch}`);
      assert.deepEqual([...here].sort((x, y) => x - y), [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11]);
      // Each side's record, as it stands mid-conversation, re-serializes identically on the other.
      for (const [party, remote] of [[alice, bob], [bob, alice]]) {
        const bytes = await record(party, remote);
        const inTool = await peer.call('record.roundtrip', { kind: 'session', bytes });
        assert.equal(inTool.bytes, bytes);
        const inNode = L.SessionRecord.deserialize(unb64(bytes));
        assert.equal(b64(inNode.serialize()), bytes);
        assert.equal(inNode.localRegistrationId(), inTool.localRegistrationId);
        assert.equal(inNode.remoteRegistrationId(), inTool.remoteRegistrationId);
      }
    });
  }
  test('each implementation passed through every post-quantum ratchet state', () => {
    for (const side of ['tool', 'node'])
      assert.deepEqual([...states[side]].sort((x, y) => x - y), [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11], side);
  });
});

// A whole party moves to the other implementation mid-conversation, with skipped message keys
// outstanding: identity, pre-keys, trusted identities and sessions. The conversation goes on, a
// bundle published before the move still opens a session, and the trust that moved refuses an
// impostor of the peer.
test('party handoff both ways carries everything', async () => {
  const alice = await makeParty('tool', L, peer, uuid(41), 41);
  let bob = await makeParty('node', L, peer, uuid(42), 42);
  await alice.processBundle(bob, await bob.bundle(1));
  await converse(alice, bob, { seed: SEED + 3, rounds: 30, category });

  async function carriesEverything(moved, published, peerName, n) {
    const newcomer = await makeParty('node', L, peer, uuid(600 + n), 600 + n);
    await newcomer.processBundle(moved, published);
    const hello = await newcomer.encrypt(moved, enc('hello after the move'));
    assert.equal(dec(await moved.decrypt(newcomer, 3, hello.ciphertext)), 'hello after the move');
    const impostor = await makeParty('node', L, peer, peerName, 700 + n);
    await impostor.processBundle(moved, await moved.bundle(700 + n));
    const forged = await impostor.encrypt(moved, enc('it is me'));
    assert.equal(category(await expectFailure(moved.decrypt(impostor, 3, forged.ciphertext))), 'UntrustedIdentity');
  }

  const bobPublished = await bob.bundle(2);
  const bobRecord = await record(bob, alice);
  bob = await ToolParty.fromExport(peer, 'bob-handed', bob.name, 1, bob.exportAll());
  assert.equal(await record(bob, alice), bobRecord);
  await converse(alice, bob, { seed: SEED + 4, rounds: 30, category });
  await carriesEverything(bob, bobPublished, alice.name, 1);

  const alicePublished = await alice.bundle(5);
  const aliceNode = NodeParty.fromExport(L, alice.name, 1, await alice.exportAll());
  assert.equal(await record(aliceNode, bob), await record(alice, bob));
  const stats = await converse(aliceNode, bob, { seed: SEED + 5, rounds: 45, category });
  assert.ok(stats.received > 100);
  await carriesEverything(aliceNode, alicePublished, bob.name, 2);
});

// party.import takes only what party.export writes: another form, or one item that does not read,
// is refused with an error and adds nothing.
test('party import refuses forms it does not know and adds nothing then', async () => {
  const source = await makeParty('node', L, peer, uuid(47), 47);
  await source.bundle(1);
  await source.bundle(2);
  const data = source.exportAll();
  const target = await ToolParty.fromExport(peer, 'import-target', source.name, 1, { ...data, preKeys: [] });
  const broken = data.preKeys[1].slice(0, -8);
  const cases = [
    { why: 'a single record under another key', args: { preKey: data.preKeys[0] } },
    { why: 'a list that is not one', args: { preKeys: data.preKeys[0] } },
    { why: 'one record that does not read', args: { preKeys: [data.preKeys[0], broken] } },
    { why: 'an item that is not text', args: { preKeys: [data.preKeys[0], 7] } },
    { why: 'a session without its address', args: { preKeys: data.preKeys, sessions: [{ record: data.preKeys[0] }] } },
    { why: 'another identity', args: { preKeys: data.preKeys, identity: b64(L.IdentityKeyPair.generate().serialize()) } },
    { why: 'another registration id', args: { preKeys: data.preKeys, registrationId: data.registrationId + 1 } },
  ];
  for (const c of cases) {
    const error = await expectFailure(peer.call('party.import', { party: target.id, ...c.args }));
    assert.ok(error.fromTool && error.code, `${c.why}: ${error.message}`);
    assert.deepEqual(await preKeyIds(target), [], c.why);
  }
  await peer.call('party.import', { party: target.id, ...data });
  assert.deepEqual((await preKeyIds(target)).sort(), [1, 2]);
});

// At random points of one conversation a party's identity and session move to the other
// implementation (either party, either way), whatever state the post-quantum ratchet is in.
test('record handoff at random points, both ways, keeps the conversation going', async () => {
  const random = rng(SEED + 3);
  let alice = await makeParty('tool', L, peer, uuid(45), 45);
  let bob = await makeParty('node', L, peer, uuid(46), 46);
  await alice.processBundle(bob, await bob.bundle(1));
  const handedStates = new Set();
  let received = 0;
  for (let leg = 0; leg < 12; leg++) {
    const stats = await converse(alice, bob, { seed: SEED + 10 + leg, rounds: 5 + Math.floor(random() * 25), category });
    received += stats.received;
    const moveAlice = random() < 0.5;
    const [party, remote] = moveAlice ? [alice, bob] : [bob, alice];
    const bytes = await record(party, remote);
    handedStates.add((await peer.call('record.roundtrip', { kind: 'session', bytes })).pqState);
    let moved;
    if (party.stores) {
      moved = new ToolParty(peer, `handed-${leg}`, party.name, 1);
      moved.identity = b64(party.identity.serialize());
      moved.registrationId = party.registrationId;
      await peer.call('party.new', { party: moved.id, address: { name: party.name, device: 1 },
        registrationId: party.registrationId, identity: moved.identity });
    } else {
      moved = new NodeParty(L, party.name, 1, party.registrationId, L.IdentityKeyPair.deserialize(unb64(party.identity)));
    }
    await setRecord(moved, remote, bytes);
    assert.equal(await record(moved, remote), bytes);
    if (moveAlice) alice = moved; else bob = moved;
  }
  await converse(alice, bob, { seed: SEED + 30, rounds: 20, category });
  assert.ok(received > 200, `only ${received} delivered`);
  assert.ok(handedStates.size >= 5, `handed over in only ${handedStates.size} ratchet states`);
});

// libsignal 0.90 offers the post-quantum ratchet without requiring it. Our sessions require
// it, so such a peer gets the ratchet too: it negotiates up and runs through its epochs.
describe('older peer (libsignal 0.90.0)', () => {
  for (const initiator of ['tool', 'node']) {
    test(`${initiator} initiates`, async () => {
      const alice = await makeParty(initiator, L090, peer, uuid(61), 61);
      const bob = await makeParty(other(initiator), L090, peer, uuid(62), 62);
      await alice.processBundle(bob, await bob.bundle(1));
      let maxEpoch = 0;
      const onSent = (item) => {
        const pq = pqMessageOf(item.message.type, item.message.ciphertext);
        assert.ok(pq, 'every message carries a post-quantum ratchet message');
        maxEpoch = Math.max(maxEpoch, pq.epoch);
      };
      const stats = await converse(alice, bob, { seed: SEED + 40, rounds: 60, category, onSent });
      assert.ok(stats.received > 150);
      assert.ok(maxEpoch >= 2, `only reached epoch ${maxEpoch}`);
      const node = alice.stores ? alice : bob;
      const info = await peer.call('record.roundtrip', { kind: 'session', bytes: await record(node, node === alice ? bob : alice) });
      assert.ok(info.pqState > 0);
    });
  }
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
  // The next message of the sender's session with its post-quantum field under `version`.
  async function forgedPq(sender, receiver, version) {
    const forged = await peer.call('session.forge_pq_field', { record: await record(sender, receiver),
      local: { name: sender.name, device: 1 }, remote: { name: receiver.name, device: 1 },
      plaintext: b64(enc('forged')), pq: b64(Uint8Array.of(version, 1, 1, 0)) });
    return forged.ciphertext;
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
    // With the MAC intact, as someone who knows only the classical chain could write them.
    ...[0, 2, 255].map((version) => ({ why: `post-quantum field of version ${version}`, expect: 'InvalidMessage',
      run: async ({ sender, receiver }) => receiver.decrypt(sender, 2, await forgedPq(sender, receiver, version)) })),
    { why: 'PreKey message with a post-quantum field of version 2', expect: 'InvalidMessage', run: async ({ sender, receiver }) => {
      const { fresh } = await freshPreKeyMessage(sender, receiver, 3);
      return receiver.decrypt(fresh, 3, await forgedPq(fresh, receiver, 2));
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

// PreKey message fields, as [number, start, end] of each whole field after the version byte.
function protoFields(bytes) {
  const out = [];
  let at = 1;
  const varint = () => { let v = 0, shift = 0, b; do { b = bytes[at++]; v += (b & 0x7f) * 2 ** shift; shift += 7; } while (b & 0x80); return v; };
  while (at < bytes.length) {
    const start = at;
    const key = varint();
    let value = at;
    if ((key & 7) === 0) varint(); else { const n = varint(); value = at; at += n; }
    out.push({ number: key >>> 3, start, value, end: at });
  }
  return out;
}
// Replaces one length-delimited field of a PreKey message (its MAC lives in the inner message).
function withField(ciphertext, number, content) {
  const bytes = unb64(ciphertext);
  const parts = [bytes.slice(0, 1)];
  for (const f of protoFields(bytes)) {
    if (f.number !== number) { parts.push(bytes.slice(f.start, f.end)); continue; }
    const length = [];
    for (let n = content.length; ; n >>>= 7) { if (n < 0x80) { length.push(n); break; } length.push((n & 0x7f) | 0x80); }
    parts.push(Uint8Array.of((number << 3) | 2, ...length), content);
  }
  return b64(Buffer.concat(parts));
}
const fieldOf = (ciphertext, number) => {
  const bytes = unb64(ciphertext);
  const f = protoFields(bytes).find((x) => x.number === number);
  return bytes.slice(f.value, f.end);
};

// The base key plus the point of order 2: u' = 1/u. Clamped scalars are multiples of 8, so every
// agreement with it gives the same secret as the real key.
function movedBySmallOrderPoint(key) {
  const p = 2n ** 255n - 19n;
  let u = 0n;
  for (let i = 32; i >= 1; i--) u = (u << 8n) | BigInt(key[i]);
  let inverse = 1n;
  for (let base = u, e = p - 2n; e > 0n; e >>= 1n, base = (base * base) % p)
    if (e & 1n) inverse = (inverse * base) % p;
  const out = Uint8Array.from(key);
  for (let i = 1; i <= 32; i++, inverse >>= 8n) out[i] = Number(inverse & 0xffn);
  return out;
}

// Each case runs with either implementation receiving and must end the same way for both.
describe('PreKey messages that do not belong to their session', () => {
  async function bothReceivers(run) {
    const seen = {};
    for (const receiverKind of ['tool', 'node']) seen[receiverKind] = await run(receiverKind);
    assert.deepEqual(seen.tool, seen.node);
    return seen.tool;
  }
  const outcome = (promise) => promise.then((plain) => dec(plain), (error) => category(error));
  let n = 0;
  async function pair(receiverKind) {
    n++;
    const sender = await makeParty(other(receiverKind), L, peer, uuid(300 + n), 300 + n);
    const receiver = await makeParty(receiverKind, L, peer, uuid(400 + n), 400 + n);
    return { sender, receiver };
  }

  for (const oneTime of [true, false]) {
    test(`base key moved by a small-order point, ${oneTime ? 'with' : 'without'} one-time pre-key`, async () => {
      const seen = await bothReceivers(async (kind) => {
        const { sender, receiver } = await pair(kind);
        await sender.processBundle(receiver, await receiver.bundle(60, oneTime));
        const real = await sender.encrypt(receiver, enc('set-up'));
        const forged = withField(real.ciphertext, 2, movedBySmallOrderPoint(fieldOf(real.ciphertext, 2)));
        const steps = [await outcome(receiver.decrypt(sender, 3, forged))];
        steps.push(await outcome(receiver.decrypt(sender, 3, real.ciphertext)));
        steps.push(await outcome(receiver.decrypt(sender, 3, forged)));
        const uses = await kyberUses(receiver);
        return { steps, kyberUses: uses.length, sameBaseKey: uses[0]?.baseKey === b64(fieldOf(real.ciphertext, 2)),
          preKeys: await preKeyIds(receiver) };
      });
      // Once the real message has used the one-time pre-key, a copy naming it fails on that first.
      const again = oneTime ? 'InvalidPreKeyId' : 'InvalidMessage';
      assert.deepEqual(seen, { steps: ['InvalidMessage', 'set-up', again], kyberUses: 1,
        sameBaseKey: true, preKeys: [] });
    });
  }

  test('new session whose inner message belongs to an older one', async () => {
    const seen = await bothReceivers(async (kind) => {
      const { sender, receiver } = await pair(kind);
      await sender.processBundle(receiver, await receiver.bundle(3));
      const first = await sender.encrypt(receiver, enc('first'));
      await receiver.decrypt(sender, first.type, first.ciphertext);
      const reply = await receiver.encrypt(sender, enc('reply'));
      await sender.decrypt(receiver, reply.type, reply.ciphertext);
      const old = await sender.encrypt(receiver, enc('old session'));
      assert.equal(old.type, 2);

      await sender.processBundle(receiver, await receiver.bundle(61));
      const real = await sender.encrypt(receiver, enc('new session'));
      const forged = withField(real.ciphertext, 4, unb64(old.ciphertext));
      const steps = [await outcome(receiver.decrypt(sender, 3, forged))];
      const kept = { preKeys: await preKeyIds(receiver), kyberUses: (await kyberUses(receiver)).length };
      steps.push(await outcome(receiver.decrypt(sender, 3, real.ciphertext)));
      steps.push(await outcome(receiver.decrypt(sender, 2, old.ciphertext)));
      return { steps, kept, kyberUses: (await kyberUses(receiver)).length };
    });
    assert.deepEqual(seen, { steps: ['InvalidMessage', 'new session', 'old session'],
      kept: { preKeys: [61], kyberUses: 1 }, kyberUses: 2 });
  });
});

// The 30-day limit of an unanswered session: its start is kept in whole seconds, its age measured
// to the millisecond.
test('unanswered session expires at the same millisecond on both sides', async () => {
  const day = 24 * 3600 * 1000;
  const offsets = [30 * day - 1000, 30 * day, 30 * day + 1, 30 * day + 999, 30 * day + 1000];
  const seen = {};
  for (const senderKind of ['tool', 'node']) {
    const sender = await makeParty(senderKind, L, peer, uuid(500 + Object.keys(seen).length), 71);
    const receiver = await makeParty(other(senderKind), L, peer, uuid(510), 72);
    const at = (ms) => (sender.stores ? new Date(ms) : ms);
    await sender.processBundle(receiver, await receiver.bundle(70), at(NOW + 700));
    seen[senderKind] = [];
    for (const offset of offsets) {
      seen[senderKind].push(await sender.encrypt(receiver, enc('late'), at(NOW + offset))
        .then((m) => `type ${m.type}`, (error) => category(error)));
    }
  }
  assert.deepEqual(seen.node, ['type 3', 'type 3', 'SessionNotFound', 'SessionNotFound', 'SessionNotFound']);
  assert.deepEqual(seen.tool, seen.node);
});
