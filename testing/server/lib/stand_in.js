'use strict';
// The stand-in API server: route table, scripted answers, request log, accounts and the event
// WebSocket on one HTTPS port. Route modules and the control routes both build on this class.
const https = require('node:https');
const { EventEmitter } = require('node:events');
const routing = require('./routing');
const { Accounts } = require('./accounts');
const { EventHub } = require('./events');
const { applyScript, takeScript, socketWriter } = require('./scripts');

const kMaxBody = 64 * 1024 * 1024;
const kMaxWaitMs = 30000;
const kEventsPath = '/api/v1/events';

// Thrown by handlers (or made with server.error) to answer with a refusal body.
class HttpError extends Error {
    constructor(status, code, extra = {}) {
        super(`${status} ${code}`);
        this.status = status;
        this.body = { ok: false, code, ...extra };
    }
}

function isJsonType(contentType) {
    if (!contentType)
        return true;
    const type = contentType.split(';')[0].trim().toLowerCase();
    return type === 'application/json' || type.endsWith('+json');
}

function splitUrl(url) {
    const q = url.indexOf('?');
    const rawPath = q < 0 ? url : url.slice(0, q);
    const searchParams = new URLSearchParams(q < 0 ? '' : url.slice(q + 1));
    const query = {};
    for (const [k, v] of searchParams) {
        if (!(k in query))
            query[k] = v;
    }
    let path = rawPath;
    try {
        path = decodeURIComponent(rawPath);
    } catch {
        // Kept raw; a route with parameters refuses it below.
    }
    return { rawPath, path, query, searchParams };
}

function parseBody(raw, contentType) {
    if (raw.length === 0 || !isJsonType(contentType))
        return { body: undefined, jsonError: false };
    try {
        return { body: JSON.parse(raw.toString('utf8')), jsonError: false };
    } catch {
        return { body: undefined, jsonError: true };
    }
}

function textOf(raw) {
    if (raw.length === 0)
        return null;
    const text = raw.toString('utf8');
    return Buffer.from(text, 'utf8').equals(raw) ? text : null;
}

class StandInServer {
    constructor({ verbose = false } = {}) {
        this.verbose = verbose;
        this.state = {};
        this.accounts = new Accounts();
        this.changes = new EventEmitter();
        this.changes.setMaxListeners(0);
        this.events = new EventHub(() => this.changes.emit('change'));
        this.log = [];
        this.scripts = [];
        this.routes = [];
        this.controlRoutes = [];
        this.resetHooks = [];
        this.timers = new Set();
        this.seq = 0;
        this.HttpError = HttpError;
    }

    // route('POST', '/api/v1/users/{userId}/avatars/{avatarId}', async (req) => ({ status, body }))
    // options.rawBody: the handler reads req.rawBody itself; no JSON check.
    route(method, template, handler, options = {}) {
        this.addRoute(this.routes, method, template, handler, options);
    }

    control(method, template, handler, options = {}) {
        this.addRoute(this.controlRoutes, method, `/__control${template}`, handler, options);
    }

    addRoute(table, method, template, handler, options) {
        if (typeof handler !== 'function')
            throw new Error(`route ${method} ${template} needs a handler`);
        const upper = method.toUpperCase();
        if (table.some((r) => r.method === upper && r.template === template))
            throw new Error(`route ${upper} ${template} is registered twice`);
        table.push({ method: upper, template, compiled: routing.compile(template), handler, options });
    }

    onReset(fn) {
        this.resetHooks.push(fn);
    }

    error(status, code, extra) {
        return new HttpError(status, code, extra);
    }

    authenticate(req) {
        const auth = req.headers.authorization;
        if (typeof auth !== 'string' || !auth.startsWith('Bearer '))
            return null;
        return this.accounts.bySecret(auth.slice('Bearer '.length));
    }

    requireAccount(req) {
        const account = this.authenticate(req);
        if (!account)
            throw new HttpError(401, 'unauthorized');
        return account;
    }

    reset() {
        for (const t of this.timers)
            clearTimeout(t);
        this.timers.clear();
        this.log = [];
        this.seq = 0;
        this.scripts = [];
        for (const key of Object.keys(this.state))
            delete this.state[key];
        this.accounts.clear();
        this.events.reset();
        for (const hook of this.resetHooks)
            hook();
        this.changes.emit('change');
    }

    sleep(ms) {
        return new Promise((resolve) => {
            const t = setTimeout(() => {
                this.timers.delete(t);
                resolve();
            }, ms);
            this.timers.add(t);
        });
    }

    // Resolves with check()'s value once it is truthy, or with its last value after timeoutMs.
    waitUntil(check, timeoutMs) {
        const limit = Math.min(Math.max(Number(timeoutMs) || 0, 0), kMaxWaitMs);
        return new Promise((resolve) => {
            const first = check();
            if (first || limit === 0) {
                resolve(first);
                return;
            }
            const onChange = () => {
                const value = check();
                if (value)
                    finish(value);
            };
            const timer = setTimeout(() => finish(check()), limit);
            const finish = (value) => {
                clearTimeout(timer);
                this.changes.off('change', onChange);
                resolve(value);
            };
            this.changes.on('change', onChange);
        });
    }

    debug(...args) {
        if (this.verbose)
            process.stderr.write(`stand-in: ${args.join(' ')}\n`);
    }

    record(req, extra = {}) {
        const entry = {
            seq: ++this.seq,
            time: new Date().toISOString(),
            method: req.method,
            path: req.path,
            rawPath: req.rawPath,
            query: req.query,
            headers: req.headers,
            // A copy: handlers may change the body they were given.
            body: req.body === undefined ? null : structuredClone(req.body),
            text: req.body === undefined ? textOf(req.rawBody) : null,
            ...extra,
        };
        if (req.body === undefined && entry.text === null && req.rawBody.length > 0)
            entry.bodyBase64 = req.rawBody.toString('base64');
        this.log.push(entry);
        this.changes.emit('change');
        return entry;
    }

    findRoute(table, req) {
        for (const r of table) {
            const params = routing.match(r.compiled, req.rawPath);
            if (params && routing.methodMatches(r.method, req.method))
                return { route: r, params };
        }
        return null;
    }

    readBody(req) {
        return new Promise((resolve, reject) => {
            const chunks = [];
            let size = 0;
            req.on('data', (chunk) => {
                size += chunk.length;
                if (size > kMaxBody) {
                    reject(new HttpError(413, 'tooLarge'));
                    req.destroy();
                    return;
                }
                chunks.push(chunk);
            });
            req.on('end', () => resolve(Buffer.concat(chunks)));
            req.on('error', reject);
        });
    }

    async handleRequest(nodeReq, res) {
        const req = { method: nodeReq.method, headers: { ...nodeReq.headers }, params: {},
            ...splitUrl(nodeReq.url), rawBody: Buffer.alloc(0), body: undefined };
        let entry = null;
        try {
            req.rawBody = await this.readBody(nodeReq);
            const parsed = parseBody(req.rawBody, req.headers['content-type']);
            req.body = parsed.body;
            this.debug(req.method, nodeReq.url);
            const control = this.findRoute(this.controlRoutes, req);
            if (control && !control.route.options.public) {
                req.params = control.params;
                await this.answer(res, await this.run(control, req, parsed.jsonError));
                return;
            }
            entry = this.record(req);
            const script = takeScript(this, req);
            if (script) {
                entry.scripted = true;
                const done = await applyScript(this, script, req, res, entry);
                if (done)
                    return;
            }
            const found = control || this.findRoute(this.routes, req);
            if (!found)
                throw new HttpError(404, 'notFound');
            req.params = found.params;
            const answer = await this.run(found, req, parsed.jsonError);
            entry.status = answer.status || 200;
            await this.answer(res, answer);
        } catch (err) {
            const answer = err instanceof HttpError ? { status: err.status, body: err.body }
                : err instanceof routing.PathError ? { status: 400, body: { ok: false, code: 'invalidPath' } }
                    : { status: 500, body: { ok: false, code: 'internal' } };
            if (!(err instanceof HttpError))
                this.debug('handler failed:', err && err.stack);
            if (entry)
                entry.status = answer.status;
            if (!res.headersSent && !res.destroyed)
                await this.answer(res, answer);
            else
                res.destroy();
        }
    }

    async run(found, req, jsonError) {
        if (jsonError && !found.route.options.rawBody)
            throw new HttpError(400, 'invalidJson');
        const answer = await found.route.handler(req);
        if (!answer || typeof answer !== 'object')
            throw new Error(`route ${found.route.method} ${found.route.template} answered nothing`);
        return answer;
    }

    answer(res, { status = 200, headers = {}, body, raw }) {
        let payload = Buffer.alloc(0);
        const out = { ...headers };
        const hasType = Object.keys(out).some((k) => k.toLowerCase() === 'content-type');
        if (raw !== undefined) {
            payload = Buffer.isBuffer(raw) ? raw : Buffer.from(String(raw), 'utf8');
            if (!hasType)
                out['content-type'] = 'application/json';
        } else if (body !== undefined) {
            payload = Buffer.from(JSON.stringify(body), 'utf8');
            if (!hasType)
                out['content-type'] = 'application/json';
        }
        out['content-length'] = payload.length;
        return new Promise((resolve) => {
            res.writeHead(status, out);
            res.end(payload, resolve);
        });
    }

    async handleUpgrade(nodeReq, socket, head) {
        socket.on('error', () => {});
        const req = { method: nodeReq.method, headers: { ...nodeReq.headers }, params: {},
            ...splitUrl(nodeReq.url), rawBody: Buffer.alloc(0), body: undefined };
        const entry = this.record(req, { websocket: true });
        const refuse = (status, code) => {
            entry.status = status;
            const payload = Buffer.from(JSON.stringify({ ok: false, code }));
            socketWriter(socket).send(status, { 'content-type': 'application/json',
                'content-length': payload.length }, payload);
        };
        try {
            const script = takeScript(this, req);
            if (script) {
                entry.scripted = true;
                const done = await applyScript(this, script, req, null, entry, socket);
                if (done)
                    return;
            }
            if (req.rawPath !== kEventsPath) {
                refuse(404, 'notFound');
                return;
            }
            const account = this.authenticate(req);
            if (!account) {
                refuse(401, 'unauthorized');
                return;
            }
            entry.status = 101;
            entry.accountId = account.id;
            this.events.accept(nodeReq, socket, head, account);
        } catch (err) {
            this.debug('upgrade failed:', err && err.stack);
            socket.destroy();
        }
    }

    listen(tls) {
        this.https = https.createServer({ key: tls.key, cert: tls.cert }, (req, res) => {
            this.handleRequest(req, res);
        });
        // Idle connections stay open longer than any test waits, so a request never races the
        // server closing its connection (Qt would resend a GET but fail a POST).
        this.https.keepAliveTimeout = 120000;
        this.https.on('upgrade', (req, socket, head) => this.handleUpgrade(req, socket, head));
        this.https.on('tlsClientError', (err) => this.debug('TLS:', err.message));
        return new Promise((resolve, reject) => {
            this.https.once('error', reject);
            this.https.listen(0, '127.0.0.1', () => resolve(this.https.address().port));
        });
    }

    close() {
        for (const t of this.timers)
            clearTimeout(t);
        this.events.reset();
        if (this.https) {
            this.https.close();
            this.https.closeAllConnections();
        }
    }
}

module.exports = { StandInServer, HttpError, kEventsPath };
