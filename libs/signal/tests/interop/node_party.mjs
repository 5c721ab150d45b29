// A party on libsignal's Node API with in-memory stores that behave like the peer tool's:
// trust on first use, pre-keys removed when used, Kyber uses recorded.
import { b64, unb64 } from './peer.mjs';

export function makeStores(L, identity, registrationId) {
  const sessions = new Map();
  const identities = new Map();
  const preKeys = new Map();
  const signedPreKeys = new Map();
  const kyberPreKeys = new Map();
  const kyberUses = [];
  const state = { refuseAll: false };

  class Sessions extends L.SessionStore {
    async saveSession(name, record) { sessions.set(name.toString(), record.serialize()); }
    async getSession(name) {
      const bytes = sessions.get(name.toString());
      return bytes ? L.SessionRecord.deserialize(bytes) : null;
    }
    async getExistingSessions(names) { return Promise.all(names.map((n) => this.getSession(n))); }
  }
  class Identities extends L.IdentityKeyStore {
    async getIdentityKey() { return identity.privateKey; }
    async getLocalRegistrationId() { return registrationId; }
    async saveIdentity(name, key) {
      const old = identities.get(name.toString());
      identities.set(name.toString(), key.serialize());
      return old && Buffer.compare(Buffer.from(old), Buffer.from(key.serialize())) !== 0
        ? L.IdentityChange.ReplacedExisting : L.IdentityChange.NewOrUnchanged;
    }
    async isTrustedIdentity(name, key) {
      if (state.refuseAll) return false;
      const old = identities.get(name.toString());
      return !old || Buffer.compare(Buffer.from(old), Buffer.from(key.serialize())) === 0;
    }
    async getIdentity(name) {
      const old = identities.get(name.toString());
      return old ? L.PublicKey.deserialize(old) : null;
    }
  }
  class PreKeys extends L.PreKeyStore {
    async savePreKey(id, record) { preKeys.set(id, record.serialize()); }
    async getPreKey(id) {
      if (!preKeys.has(id)) throw new Error(`no pre-key ${id}`);
      return L.PreKeyRecord.deserialize(preKeys.get(id));
    }
    async removePreKey(id) { preKeys.delete(id); }
  }
  class SignedPreKeys extends L.SignedPreKeyStore {
    async saveSignedPreKey(id, record) { signedPreKeys.set(id, record.serialize()); }
    async getSignedPreKey(id) {
      if (!signedPreKeys.has(id)) throw new Error(`no signed pre-key ${id}`);
      return L.SignedPreKeyRecord.deserialize(signedPreKeys.get(id));
    }
  }
  class KyberPreKeys extends L.KyberPreKeyStore {
    async saveKyberPreKey(id, record) { kyberPreKeys.set(id, record.serialize()); }
    async getKyberPreKey(id) {
      if (!kyberPreKeys.has(id)) throw new Error(`no Kyber pre-key ${id}`);
      return L.KyberPreKeyRecord.deserialize(kyberPreKeys.get(id));
    }
    async markKyberPreKeyUsed(kyberId, signedId, baseKey) {
      kyberUses.push({ kyberId, signedId, baseKey: b64(baseKey.serialize()) });
    }
  }
  return {
    session: new Sessions(), identity: new Identities(), preKey: new PreKeys(),
    signed: new SignedPreKeys(), kyber: new KyberPreKeys(),
    sessions, identities, preKeys, signedPreKeys, kyberPreKeys, kyberUses, state,
  };
}

export class NodeParty {
  constructor(L, name, device, registrationId, identity = L.IdentityKeyPair.generate()) {
    this.L = L;
    this.address = L.ProtocolAddress.new(name, device);
    this.name = name;
    this.device = device;
    this.identity = identity;
    this.registrationId = registrationId;
    this.stores = makeStores(L, identity, registrationId);
    // From 0.92 on, the session calls take our own address after the peer's.
    this.withLocal = L.signalEncrypt.toString().includes('localAddress');
  }

  // The peer's address, then ours where this libsignal wants it.
  addresses(peer) {
    return this.withLocal ? [this.remote(peer), this.address] : [this.remote(peer)];
  }

  // Same JSON form as the peer tool's party.bundle.
  async bundle(id, oneTime = true, timestamp = 1700000000000) {
    const L = this.L;
    const signedPair = L.PrivateKey.generate();
    const signedSig = this.identity.privateKey.sign(signedPair.getPublicKey().serialize());
    await this.stores.signed.saveSignedPreKey(id, L.SignedPreKeyRecord.new(
      id, timestamp, signedPair.getPublicKey(), signedPair, signedSig));
    const kem = L.KEMKeyPair.generate();
    const kemSig = this.identity.privateKey.sign(kem.getPublicKey().serialize());
    await this.stores.kyber.saveKyberPreKey(id, L.KyberPreKeyRecord.new(id, timestamp, kem, kemSig));
    const bundle = {
      registrationId: this.registrationId, deviceId: this.device,
      identityKey: b64(this.identity.publicKey.serialize()), preKeyId: null, preKey: null,
      signedPreKeyId: id, signedPreKey: b64(signedPair.getPublicKey().serialize()),
      signedPreKeySignature: b64(signedSig), kyberPreKeyId: id,
      kyberPreKey: b64(kem.getPublicKey().serialize()), kyberPreKeySignature: b64(kemSig),
    };
    if (oneTime) {
      const pre = L.PrivateKey.generate();
      await this.stores.preKey.savePreKey(id, L.PreKeyRecord.new(id, pre.getPublicKey(), pre));
      bundle.preKeyId = id;
      bundle.preKey = b64(pre.getPublicKey().serialize());
    }
    return bundle;
  }

  toLibsignalBundle(b) {
    const L = this.L;
    return L.PreKeyBundle.new(
      b.registrationId, b.deviceId, b.preKeyId, b.preKey ? L.PublicKey.deserialize(unb64(b.preKey)) : null,
      b.signedPreKeyId, L.PublicKey.deserialize(unb64(b.signedPreKey)), unb64(b.signedPreKeySignature),
      L.PublicKey.deserialize(unb64(b.identityKey)), b.kyberPreKeyId,
      L.KEMPublicKey.deserialize(unb64(b.kyberPreKey)), unb64(b.kyberPreKeySignature));
  }

  remote(peer) { return this.L.ProtocolAddress.new(peer.name, peer.device); }

  // Everything the party holds, in the peer tool's party.export form.
  exportAll() {
    const s = this.stores;
    const byAddress = (map, field) => [...map].map(([key, bytes]) => {
      const dot = key.lastIndexOf('.');
      return { name: key.slice(0, dot), device: Number(key.slice(dot + 1)), [field]: b64(bytes) };
    });
    return {
      identity: b64(this.identity.serialize()), registrationId: this.registrationId,
      preKeys: [...s.preKeys.values()].map(b64), signedPreKeys: [...s.signedPreKeys.values()].map(b64),
      kyberPreKeys: [...s.kyberPreKeys.values()].map(b64),
      identities: byAddress(s.identities, 'key'), sessions: byAddress(s.sessions, 'record'),
    };
  }

  // A party rebuilt from party.export or exportAll of either implementation.
  static fromExport(L, name, device, data) {
    const party = new NodeParty(L, name, device, data.registrationId,
      L.IdentityKeyPair.deserialize(unb64(data.identity)));
    const s = party.stores;
    for (const r of data.preKeys) s.preKeys.set(L.PreKeyRecord.deserialize(unb64(r)).id(), unb64(r));
    for (const r of data.signedPreKeys) s.signedPreKeys.set(L.SignedPreKeyRecord.deserialize(unb64(r)).id(), unb64(r));
    for (const r of data.kyberPreKeys) s.kyberPreKeys.set(L.KyberPreKeyRecord.deserialize(unb64(r)).id(), unb64(r));
    const key = (item) => L.ProtocolAddress.new(item.name, item.device).toString();
    for (const item of data.identities) s.identities.set(key(item), unb64(item.key));
    for (const item of data.sessions) s.sessions.set(key(item), unb64(item.record));
    return party;
  }

  async processBundle(peer, bundle, now = new Date(1760000000000)) {
    await this.L.processPreKeyBundle(this.toLibsignalBundle(bundle), ...this.addresses(peer),
      this.stores.session, this.stores.identity, now);
  }

  async encrypt(peer, plaintext, now = new Date(1760000000000)) {
    const m = await this.L.signalEncrypt(plaintext, ...this.addresses(peer), this.stores.session,
      this.stores.identity, now);
    return { type: m.type(), ciphertext: b64(m.serialize()) };
  }

  async decrypt(peer, type, ciphertext) {
    const L = this.L;
    const bytes = unb64(ciphertext);
    if (type === 3) {
      return L.signalDecryptPreKey(L.PreKeySignalMessage.deserialize(bytes), ...this.addresses(peer),
        this.stores.session, this.stores.identity, this.stores.preKey, this.stores.signed, this.stores.kyber);
    }
    return L.signalDecrypt(L.SignalMessage.deserialize(bytes), ...this.addresses(peer),
      this.stores.session, this.stores.identity);
  }
}

// A tool party behind the same methods, so that scenarios run either way round.
export class ToolParty {
  constructor(peer, id, name, device) {
    this.peer = peer;
    this.id = id;
    this.name = name;
    this.device = device;
  }
  static async create(peer, id, name, device, registrationId) {
    const party = new ToolParty(peer, id, name, device);
    party.registrationId = registrationId;
    party.identity = (await peer.call('party.new', { party: id, address: { name, device }, registrationId })).identity;
    return party;
  }
  remote(other) { return { name: other.name, device: other.device }; }
  exportAll() { return this.peer.call('party.export', { party: this.id }); }
  static async fromExport(peer, id, name, device, data) {
    const party = new ToolParty(peer, id, name, device);
    party.registrationId = data.registrationId;
    party.identity = data.identity;
    await peer.call('party.new', { party: id, address: { name, device }, registrationId: data.registrationId,
      identity: data.identity });
    await peer.call('party.import', { party: id, ...data });
    return party;
  }
  bundle(id, oneTime = true) { return this.peer.call('party.bundle', { party: this.id, id, oneTime }); }
  processBundle(other, bundle, now = 1760000000000) {
    return this.peer.call('session.process_bundle', { party: this.id, remote: this.remote(other), bundle, now });
  }
  encrypt(other, plaintext, now = 1760000000000) {
    return this.peer.call('encrypt', { party: this.id, remote: this.remote(other), plaintext: b64(plaintext), now });
  }
  async decrypt(other, type, ciphertext) {
    const r = await this.peer.call('decrypt', { party: this.id, remote: this.remote(other), type, ciphertext });
    return unb64(r.plaintext);
  }
}

// One category per failure, whichever implementation raised it.
export function category(error) {
  if (error.fromTool) return toolCategory(error.code);
  const m = String(error.message);
  const name = error.code;
  if (name === 1 || /DuplicatedMessage|duplicate/i.test(m)) return 'DuplicatedMessage';
  if (name === 3 || /untrusted identity/i.test(m)) return 'UntrustedIdentity';
  if (/signature/i.test(m)) return 'SignatureValidationFailed';
  if (/unrecognized ciphertext version|unrecognized message version|version was unrecognized/i.test(m)) return 'UnrecognizedVersion';
  if (/legacy ciphertext version|version was too old/i.test(m)) return 'LegacyVersion';
  if (/no pre-key \d|invalid prekey identifier/i.test(m)) return 'InvalidPreKeyId';
  if (/session.*not found|no session/i.test(m)) return 'SessionNotFound';
  if (/too far into the future|invalid .*message|decryption failed|MAC/i.test(m)) return 'InvalidMessage';
  return `Other(${m})`;
}

export function toolCategory(code) {
  switch (code) {
    case 'UnrecognizedCiphertextVersion':
    case 'UnrecognizedMessageVersion': return 'UnrecognizedVersion';
    case 'LegacyCiphertextVersion': return 'LegacyVersion';
    default: return code;
  }
}
