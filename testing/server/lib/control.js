'use strict';
// Test-only routes under "/__control/": reset, the request log, scripted answers, accounts and
// event frames. Only the echo route is logged and scriptable like an API route.
const { makeScript } = require('./scripts');

function needObject(body) {
    if (!body || typeof body !== 'object' || Array.isArray(body))
        throw Object.assign(new Error('body must be a JSON object'), { badScript: true });
    return body;
}

function logFilter(server, query) {
    const method = query.method ? query.method.toUpperCase() : null;
    const compiled = query.path ? makeScript({ path: query.path }).compiled : null;
    const routing = require('./routing');
    return server.log.filter((e) => (!method || e.method === method)
        && (!compiled || routing.match(compiled, e.rawPath) !== null));
}

function registerControl(server) {
    const guarded = (fn) => async (req) => {
        try {
            return await fn(req);
        } catch (err) {
            if (err.badScript)
                throw server.error(400, 'badControl', { message: err.message });
            throw err;
        }
    };

    server.control('POST', '/reset', async () => {
        server.reset();
        return { status: 200, body: { ok: true } };
    });

    // ?method=&path= filter (path is a pattern like the scripts'); /log/wait also takes
    // count (default 1) and timeoutMs, and answers when that many entries fit or time ran out.
    server.control('GET', '/log', guarded(async (req) => ({
        status: 200, body: { ok: true, entries: logFilter(server, req.query) },
    })));
    server.control('GET', '/log/wait', guarded(async (req) => {
        const count = Number(req.query.count || 1);
        logFilter(server, req.query);
        await server.waitUntil(() => logFilter(server, req.query).length >= count, req.query.timeoutMs);
        const entries = logFilter(server, req.query);
        return { status: 200, body: { ok: entries.length >= count, entries } };
    }));

    server.control('POST', '/script', guarded(async (req) => {
        const orders = Array.isArray(req.body) ? req.body : [needObject(req.body)];
        const scripts = orders.map(makeScript);
        server.scripts.push(...scripts);
        return { status: 200, body: { ok: true, pending: server.scripts.length } };
    }));
    server.control('GET', '/script', async () => ({
        status: 200,
        body: { ok: true, scripts: server.scripts.map(({ compiled, ...s }) => s) },
    }));
    server.control('DELETE', '/script', async () => {
        const dropped = server.scripts.length;
        server.scripts = [];
        return { status: 200, body: { ok: true, dropped } };
    });

    server.control('POST', '/accounts', guarded(async (req) => {
        let account;
        try {
            account = server.accounts.add(needObject(req.body));
        } catch (err) {
            throw Object.assign(err, { badScript: true });
        }
        return { status: 200, body: { ok: true, account } };
    }));
    server.control('GET', '/state', async () => ({
        status: 200, body: { ok: true, state: server.state, accounts: server.accounts.list() },
    }));
    // The same with maps and sets written out, so that a test can search everything held.
    server.control('GET', '/state/full', async () => {
        const expand = (key, value) => (value instanceof Map ? Object.fromEntries(value)
            : value instanceof Set ? [...value] : value);
        const text = JSON.stringify({ ok: true, state: server.state, accounts: server.accounts.list() }, expand);
        return { status: 200, raw: text };
    });

    // { accountId, frame } pushes a JSON object; { text } sends text as is (malformed frames);
    // { binaryBase64 } sends a binary frame. Without accountId it goes to every client.
    server.control('POST', '/events', guarded(async (req) => {
        const b = needObject(req.body);
        let frame;
        if (b.frame !== undefined)
            frame = b.frame;
        else if (typeof b.text === 'string')
            frame = b.text;
        else if (typeof b.binaryBase64 === 'string')
            frame = Buffer.from(b.binaryBase64, 'base64');
        else
            throw Object.assign(new Error('give frame, text or binaryBase64'), { badScript: true });
        const sent = server.events.send(b.accountId, frame);
        return { status: 200, body: { ok: true, sent } };
    }));
    server.control('POST', '/events/close', guarded(async (req) => {
        const b = needObject(req.body || {});
        const closed = server.events.close(b.accountId, b);
        return { status: 200, body: { ok: true, closed } };
    }));
    server.control('POST', '/events/settings', guarded(async (req) => {
        const b = needObject(req.body);
        for (const key of ['ready', 'autoPong']) {
            if (typeof b[key] === 'boolean')
                server.events.settings[key] = b[key];
        }
        return { status: 200, body: { ok: true, settings: server.events.settings } };
    }));
    // ?accountId=&count=&timeoutMs=: with count, waits until that many clients are connected.
    server.control('GET', '/events/clients', async (req) => {
        const accountId = req.query.accountId;
        const count = Number(req.query.count || 0);
        await server.waitUntil(() => server.events.count(accountId) >= count, req.query.timeoutMs);
        return {
            status: 200,
            body: { ok: server.events.count(accountId) >= count, clients: server.events.describe(accountId) },
        };
    });

    // Answers with what it received; logged and scriptable, as a neutral target for client tests.
    const echo = async (req) => ({
        status: 200,
        body: {
            ok: true, method: req.method, path: req.path, rawPath: req.rawPath, query: req.query,
            headers: req.headers, body: req.body === undefined ? null : req.body,
            text: req.body === undefined && req.rawBody.length > 0 ? req.rawBody.toString('utf8') : null,
        },
    });
    server.control('*', '/echo', echo, { public: true, rawBody: true });
    server.control('*', '/echo/*', echo, { public: true, rawBody: true });
}

module.exports = { registerControl };
