// A chat peer run by libsignal itself, for the chat engine's interop test: one account's
// identity and pre-keys on libsignal's Node API, spoken to in JSON lines on stdin/stdout.
// Requests: {"id", "op": "bundle"} -> the chat bundle's seven keys;
// {"id", "op": "decrypt", "peer", "type", "ciphertext"} -> {"plaintext"} (UTF-8 text);
// {"id", "op": "encrypt", "peer", "plaintext"} -> {"type", "ciphertext"}.
import * as L from 'libsignal-103';
import { createInterface } from 'node:readline';
import { NodeParty } from './node_party.mjs';

const name = process.argv[2];
if (!name) {
  process.stderr.write('usage: chat_peer.mjs <account id>\n');
  process.exit(2);
}
const party = new NodeParty(L, name, 1, 1 + Math.floor(Math.random() * 16380));
const peer = (id) => ({ name: id, device: 1 });

async function handle(request) {
  switch (request.op) {
  case 'bundle': {
    const b = await party.bundle(1, true, Date.now());
    return {
      registrationId: b.registrationId, identityKey: b.identityKey, preKey: b.preKey,
      signedPreKey: b.signedPreKey, signedPreKeySignature: b.signedPreKeySignature,
      kyberPreKey: b.kyberPreKey, kyberPreKeySignature: b.kyberPreKeySignature,
    };
  }
  case 'decrypt': {
    const bytes = await party.decrypt(peer(request.peer), request.type, request.ciphertext);
    return { plaintext: Buffer.from(bytes).toString('utf8') };
  }
  case 'encrypt':
    return party.encrypt(peer(request.peer), Buffer.from(request.plaintext, 'utf8'), new Date());
  default:
    throw new Error(`unknown op ${request.op}`);
  }
}

createInterface({ input: process.stdin }).on('line', async (line) => {
  let request = {};
  try {
    request = JSON.parse(line);
    const result = await handle(request);
    process.stdout.write(JSON.stringify({ id: request.id, ok: true, result }) + '\n');
  } catch (error) {
    process.stdout.write(JSON.stringify({ id: request.id, ok: false, error: String(error) }) + '\n');
  }
});
