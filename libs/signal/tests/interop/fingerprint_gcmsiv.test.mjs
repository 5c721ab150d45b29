// Fingerprints and AES-256-GCM-SIV against libsignal 0.103.0: equal outputs, equal decisions.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import * as L from 'libsignal-103';
import { Peer, b64, unb64 } from './peer.mjs';
import { enc, expectFailure, rng } from './scenario.mjs';

const SEED = Number(process.env.SIGPROTO_SEED ?? 8452);
let peer;
before(() => {
  console.log(`fingerprint and GCM-SIV: seed ${SEED}`);
  peer = new Peer(SEED);
});
after(() => peer.close());

const bytesOf = (n, random) => Uint8Array.from({ length: n }, () => Math.floor(random() * 256));

test('fingerprints: same display and scannable bytes, same comparisons', async () => {
  const alice = L.IdentityKeyPair.generate().publicKey, bob = L.IdentityKeyPair.generate().publicKey;
  const [aliceId, bobId] = [enc('9d0652a3-dcc3-4d11-975f-74d61598733f'), enc('796abedb-ca4e-4f18-8803-1fde5b921f9f')];
  const ours = async (version, localId, localKey, remoteId, remoteKey) => peer.call('fingerprint', {
    version, iterations: 5200, localId: b64(localId), localKey: b64(localKey.serialize()),
    remoteId: b64(remoteId), remoteKey: b64(remoteKey.serialize()) });
  const theirs = (version, localId, localKey, remoteId, remoteKey) =>
    L.Fingerprint.new(5200, version, localId, localKey, remoteId, remoteKey);

  const aliceSide = await ours(2, aliceId, alice, bobId, bob);
  const bobSide = await ours(2, bobId, bob, aliceId, alice);
  const aliceNode = theirs(2, aliceId, alice, bobId, bob);
  const bobNode = theirs(2, bobId, bob, aliceId, alice);
  assert.equal(aliceSide.display, aliceNode.displayableFingerprint().toString());
  assert.equal(aliceSide.display, bobSide.display);
  assert.match(aliceSide.display, /^\d{60}$/);
  assert.equal(aliceSide.scannable, b64(aliceNode.scannableFingerprint().toBuffer()));
  assert.equal(bobSide.scannable, b64(bobNode.scannableFingerprint().toBuffer()));

  const compareOurs = (scannable, other) => peer.call('fingerprint.compare', { scannable, theirs: other });
  const compareNode = (fp, other) => fp.scannableFingerprint().compare(L.ScannableFingerprint._fromBuffer(unb64(other)));
  assert.equal((await compareOurs(aliceSide.scannable, bobSide.scannable)).equal, true);
  assert.equal(compareNode(aliceNode, bobSide.scannable), true);
  assert.equal((await compareOurs(aliceSide.scannable, aliceSide.scannable)).equal, false);
  assert.equal(compareNode(aliceNode, aliceSide.scannable), false);

  const v1 = await ours(1, bobId, bob, aliceId, alice);
  assert.equal((await expectFailure(compareOurs(aliceSide.scannable, v1.scannable))).code, 'FingerprintVersionMismatch');
  await expectFailure(Promise.resolve().then(() => compareNode(aliceNode, v1.scannable)));
});

// The fixed safety codes the chat engine's tests expect: libsignal gives the same for the same ids
// and identity keys (type byte 5 and the bytes 1..32, and type byte 5 and the bytes 101..132).
test('fingerprints: the chat tests\' fixed safety codes are libsignal\'s', async () => {
  const account = 'a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d', contact = '5e6f7a8b-9c0d-4e1f-a2b3-c4d5e6f7a8b9';
  const own = L.PublicKey.deserialize(Buffer.from('BQECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g', 'base64'));
  const remote = L.PublicKey.deserialize(Buffer.from('BWVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1+f4CBgoOE', 'base64'));
  const ours = L.Fingerprint.new(5200, 2, enc(account), own, enc(contact), remote);
  const theirs = L.Fingerprint.new(5200, 2, enc(contact), remote, enc(account), own);
  const display = '690364529040596495426538122667827955214283140862278475280268';
  assert.equal(ours.displayableFingerprint().toString(), display);
  assert.equal(theirs.displayableFingerprint().toString(), display);
  assert.equal(b64(ours.scannableFingerprint().toBuffer()),
    'CAISIgogAZ7UVOv4AlWTbgQzCMnEahgBhVPU83G/MIR2n//Mpm8aIgogVuvg2czItqPE6rnDvbk0U91gHmbiH3sHRceGfOALZs4=');
  assert.equal(b64(theirs.scannableFingerprint().toBuffer()),
    'CAISIgogVuvg2czItqPE6rnDvbk0U91gHmbiH3sHRceGfOALZs4aIgogAZ7UVOv4AlWTbgQzCMnEahgBhVPU83G/MIR2n//Mpm8=');
});

test('AES-256-GCM-SIV: same ciphertexts over lengths 0..1000, same refusals of tampered input', async () => {
  const random = rng(SEED);
  for (let length = 0; length <= 1000; length += 37) {
    const key = bytesOf(32, random), nonce = bytesOf(12, random), aad = bytesOf(length % 50, random);
    const plaintext = bytesOf(length, random);
    const theirs = L.Aes256GcmSiv.new(key).encrypt(plaintext, nonce, aad);
    const ours = await peer.call('gcmsiv.encrypt', { key: b64(key), nonce: b64(nonce), aad: b64(aad), plaintext: b64(plaintext) });
    assert.equal(ours.ciphertext, b64(theirs), `length ${length}`);
    const back = await peer.call('gcmsiv.decrypt', { key: b64(key), nonce: b64(nonce), aad: b64(aad), ciphertext: b64(theirs) });
    assert.equal(back.plaintext, b64(plaintext));

    const tampered = Uint8Array.from(theirs);
    tampered[Math.floor(random() * tampered.length)] ^= 1;
    const error = await expectFailure(peer.call('gcmsiv.decrypt', { key: b64(key), nonce: b64(nonce), aad: b64(aad), ciphertext: b64(tampered) }));
    assert.equal(error.code, 'InvalidTag');
    await expectFailure(Promise.resolve().then(() => L.Aes256GcmSiv.new(key).decrypt(tampered, nonce, aad)));
  }
});
