// Primitives and records against libsignal 0.103.0: signatures both ways, agreement, HKDF, key
// forms, and records that each side makes re-serializing byte for byte on the other.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import * as L from 'libsignal-103';
import { Peer, b64, unb64 } from './peer.mjs';
import { expectFailure, rng } from './scenario.mjs';

const SEED = Number(process.env.SIGPROTO_SEED ?? 103);
let peer;
before(() => {
  console.log(`primitives: seed ${SEED}`);
  peer = new Peer(SEED);
});
after(() => peer.close());

const bytesOf = (n, random) => Uint8Array.from({ length: n }, () => Math.floor(random() * 256));

describe('XEdDSA', () => {
  for (const length of [0, 1, 64, 1 << 20]) {
    test(`signatures verify both ways over ${length} bytes`, async () => {
      const message = bytesOf(length, rng(SEED + length));
      const node = L.IdentityKeyPair.generate();
      const nodeSig = node.privateKey.sign(message);
      const tool = L.PrivateKey.generate();
      const toolSig = unb64((await peer.call('sign', { privateKey: b64(tool.serialize()), message: b64(message) })).signature);

      const verifyInTool = (publicKey, signature) => peer.call('verify', {
        publicKey: b64(publicKey.serialize()), message: b64(message), signature: b64(signature) });
      assert.equal((await verifyInTool(node.publicKey, nodeSig)).valid, true);
      assert.equal(tool.getPublicKey().verify(message, toolSig), true);

      const badNode = Uint8Array.from(nodeSig); badNode[10] ^= 1;
      const badTool = Uint8Array.from(toolSig); badTool[63] ^= 0x80;
      assert.equal((await verifyInTool(node.publicKey, badNode)).valid, false);
      assert.equal(tool.getPublicKey().verify(message, badTool), false);
    });
  }
});

test('agreement gives the same secret on both sides and refuses the zero point on both', async () => {
  for (let i = 0; i < 10; i++) {
    const a = L.PrivateKey.generate(), b = L.PrivateKey.generate();
    const ours = await peer.call('agree', { privateKey: b64(a.serialize()), publicKey: b64(b.getPublicKey().serialize()) });
    assert.equal(ours.shared, b64(b.agree(a.getPublicKey())));
  }
  const zeroPoint = new Uint8Array(33); zeroPoint[0] = 5;
  const key = L.PrivateKey.generate();
  const toolError = await expectFailure(peer.call('agree', { privateKey: b64(key.serialize()), publicKey: b64(zeroPoint) }));
  assert.equal(toolError.code, 'InvalidKeyAgreement');
  await expectFailure(Promise.resolve().then(() => key.agree(L.PublicKey.deserialize(zeroPoint))));
});

test('HKDF agrees over random inputs, with salt missing, empty and 32 zero bytes', async () => {
  const random = rng(SEED);
  for (let i = 0; i < 30; i++) {
    const ikm = bytesOf(1 + Math.floor(random() * 80), random);
    const info = bytesOf(Math.floor(random() * 40), random);
    const length = 1 + Math.floor(random() * 200);
    const salts = [null, new Uint8Array(0), new Uint8Array(32), bytesOf(16, random)];
    const salt = salts[i % salts.length];
    const ours = await peer.call('hkdf', { ikm: b64(ikm), salt: salt && b64(salt), info: b64(info), length });
    assert.equal(ours.okm, b64(L.hkdf(length, ikm, info, salt)), `case ${i}`);
  }
});

describe('key forms', () => {
  test('public keys: trailing bytes dropped, other type bytes refused, on both sides', async () => {
    const key = L.PrivateKey.generate().getPublicKey().serialize();
    const longer = Uint8Array.from([...key, 0xaa]);
    assert.equal((await peer.call('record.roundtrip', { kind: 'publickey', bytes: b64(longer) })).bytes, b64(key));
    assert.equal(b64(L.PublicKey.deserialize(longer).serialize()), b64(key));
    const wrong = Uint8Array.from(key); wrong[0] = 6;
    assert.equal((await expectFailure(peer.call('record.roundtrip', { kind: 'publickey', bytes: b64(wrong) }))).code, 'BadKeyType');
    await expectFailure(Promise.resolve().then(() => L.PublicKey.deserialize(wrong)));
  });

  test('private keys are clamped the same way', async () => {
    for (const raw of [new Uint8Array(32).fill(0xff), new Uint8Array(32), randomBytes(32)]) {
      const ours = await peer.call('record.roundtrip', { kind: 'privatekey', bytes: b64(raw) });
      const theirs = L.PrivateKey.deserialize(Uint8Array.from(raw));
      assert.equal(ours.bytes, b64(theirs.serialize()));
      assert.equal(ours.publicKey, b64(theirs.getPublicKey().serialize()));
    }
  });

  test('identity key pairs with an extra field or an unclamped key re-serialize alike, not as given', async () => {
    const pair = L.IdentityKeyPair.generate().serialize();
    const extended = Uint8Array.from([...pair, 0x18, 0x01]);
    const unclamped = Uint8Array.from(pair); unclamped[37] |= 7;
    for (const input of [extended, unclamped]) {
      const ours = await peer.call('record.roundtrip', { kind: 'identity', bytes: b64(input) });
      const theirs = b64(L.IdentityKeyPair.deserialize(input).serialize());
      assert.equal(ours.bytes, theirs);
      assert.notEqual(theirs, b64(input));
    }
  });
});

describe('records made on one side re-serialize identically on the other', () => {
  const nodeRecords = () => {
    const identity = L.IdentityKeyPair.generate();
    const ec = L.PrivateKey.generate();
    const kem = L.KEMKeyPair.generate();
    return {
      identity: L.IdentityKeyPair.deserialize(identity.serialize()).serialize(),
      prekey: L.PreKeyRecord.new(7, ec.getPublicKey(), ec).serialize(),
      signed: L.SignedPreKeyRecord.new(8, 1700000000123, ec.getPublicKey(), ec,
        identity.privateKey.sign(ec.getPublicKey().serialize())).serialize(),
      kyber: L.KyberPreKeyRecord.new(9, 1700000000456, kem, identity.privateKey.sign(kem.getPublicKey().serialize())).serialize(),
    };
  };
  const parseInNode = {
    identity: (b) => ({ bytes: L.IdentityKeyPair.deserialize(b).serialize(), publicKey: L.IdentityKeyPair.deserialize(b).publicKey.serialize() }),
    prekey: (b) => { const r = L.PreKeyRecord.deserialize(b); return { bytes: r.serialize(), id: r.id(), publicKey: r.publicKey().serialize() }; },
    signed: (b) => { const r = L.SignedPreKeyRecord.deserialize(b); return { bytes: r.serialize(), id: r.id(), timestamp: r.timestamp(), publicKey: r.publicKey().serialize(), signature: r.signature() }; },
    kyber: (b) => { const r = L.KyberPreKeyRecord.deserialize(b); return { bytes: r.serialize(), id: r.id(), timestamp: r.timestamp(), publicKey: r.publicKey().serialize(), signature: r.signature() }; },
  };
  const asB64 = (o) => Object.fromEntries(Object.entries(o).map(([k, v]) => [k, v instanceof Uint8Array ? b64(v) : v]));

  for (const kind of ['identity', 'prekey', 'signed', 'kyber']) {
    test(`${kind} record`, async () => {
      const made = nodeRecords()[kind];
      const inTool = await peer.call('record.roundtrip', { kind, bytes: b64(made) });
      assert.deepEqual(inTool, asB64(parseInNode[kind](made)));
      assert.equal(inTool.bytes, b64(made));

      const ours = await peer.call('record.make', { kind, id: 12, timestamp: 1700000000999 });
      const inNode = asB64(parseInNode[kind](unb64(ours.bytes)));
      assert.equal(inNode.bytes, ours.bytes);
      assert.deepEqual(await peer.call('record.roundtrip', { kind, bytes: ours.bytes }), inNode);
      if (kind === 'signed' || kind === 'kyber') {
        const identity = L.PublicKey.deserialize(unb64(ours.identityKey));
        assert.equal(identity.verify(unb64(inNode.publicKey), unb64(inNode.signature)), true);
      }
    });
  }
});
