'use strict';
// The server's health answer; also the smallest example of a route module.
module.exports = function register(server) {
    server.route('GET', '/api/v1/health', async () => ({ status: 200, body: { ok: true, status: 'ok' } }));
};
