// A bench for the device-PIN routes: registers them on a minimal in-process server with the same
// route contract (route, state, onReset, authenticate), each device a bearer secret of its own.
'use strict';
const crypto = require('node:crypto');
const registerDevicePin = require('../routes/device_pin.js');

async function startStandIn() {
  const routes = [];
  const devices = new Map();
  const server = {
    state: {},
    route(method, pattern, handler) { routes.push({ method, pattern, handler }); },
    onReset() {},
    authenticate(req) {
      const match = /^Bearer (.+)$/.exec(req.headers.authorization ?? '');
      return (match && devices.get(match[1])) ?? null;
    },
  };
  registerDevicePin(server);

  async function request(secret, method, url, body, headers = {}) {
    const [pathname, search = ''] = url.split('?');
    const route = routes.find((r) => r.method === method && r.pattern === pathname);
    if (!route) return { status: 404, body: null };
    const lower = Object.fromEntries(Object.entries(headers).map(([k, v]) => [k.toLowerCase(), v]));
    const reply = await route.handler({
      method, path: pathname, rawPath: url, params: {}, query: Object.fromEntries(new URLSearchParams(search)),
      headers: { authorization: `Bearer ${secret}`, ...lower }, body: body ?? null,
      rawBody: body === undefined ? Buffer.alloc(0) : Buffer.from(JSON.stringify(body)),
    });
    // Through JSON, as a client would see the answer.
    return { status: reply.status, body: JSON.parse(JSON.stringify(reply.body ?? null)) };
  }

  return {
    async newDevice() {
      const secret = crypto.randomBytes(16).toString('hex');
      devices.set(secret, { accountId: crypto.randomUUID(), deviceId: crypto.randomUUID() });
      return {
        get: (url) => request(secret, 'GET', url),
        post: (url, body, headers) => request(secret, 'POST', url, body, headers),
      };
    },
    async stop() {},
  };
}

module.exports = { startStandIn };
