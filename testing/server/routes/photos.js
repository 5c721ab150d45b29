'use strict';
// Photos: sealed blobs stored under an id the uploader chose, readable by any account that
// knows the id (the key travels inside the chat message, never here).
const store = require('../lib/account_store');

const kUploadFlags = ['invalidPhoto', 'photoConflict', 'storageFull', 'rateLimited', 'keyChanged'];
// A sealed photo: version byte 0x01, nonce, tag and at least some content; at most 512041 bytes.
const kMinPhotoBytes = 45;
const kMaxPhotoBytes = 512041;

function refuse(set) {
    return { status: 200, body: { photo: null, errors: store.flags(kUploadFlags, set), ok: false } };
}

function guard(server, req, accountId) {
    if (!store.pinAllows(server, req, accountId, 'photo'))
        throw server.error(403, 'pinRequired');
}

function upload(server, req) {
    const { account } = store.who(server, req);
    guard(server, req, account.id);
    const photoId = req.params.photoId;
    const body = store.jsonBody(req);
    if (!body)
        throw server.error(400, 'invalidRequest', { fields: [] });
    const bytes = store.strictBase64(body.ciphertext, kMinPhotoBytes, kMaxPhotoBytes);
    const generation = body.keyGeneration;
    if (!store.isUuid(photoId) || !bytes || bytes[0] !== 0x01 || !Number.isSafeInteger(generation) || generation < 1)
        return refuse(['invalidPhoto']);
    const state = store.area(server);
    const current = state.keyGenerations[account.id];
    if (current !== undefined && current !== generation)
        return refuse(['keyChanged']);
    const existing = state.photos[photoId];
    if (existing && (existing.ownerId !== account.id || existing.ciphertext !== body.ciphertext))
        return refuse(['photoConflict']);
    // The same upload again (a retry after a lost answer) is confirmed as before.
    if (!existing)
        state.photos[photoId] = { ownerId: account.id, ciphertext: body.ciphertext, size: bytes.length,
            keyGeneration: generation };
    return { status: 200, body: { photo: { photoId, size: bytes.length }, ok: true } };
}

function get(server, req) {
    const { account } = store.who(server, req);
    guard(server, req, account.id);
    const photo = store.area(server).photos[req.params.photoId];
    if (!photo)
        return { status: 200, body: { photo: null, errors: { notFound: true }, ok: false } };
    return { status: 200, body: { photo: { photoId: req.params.photoId, ciphertext: photo.ciphertext }, ok: true } };
}

module.exports = function registerPhotos(server) {
    store.install(server);
    server.route('PUT', '/api/v1/photos/{photoId}', async (req) => upload(server, req));
    server.route('GET', '/api/v1/photos/{photoId}', async (req) => get(server, req));
};
