'use strict';
// Scripted answers: the next N requests that fit a method and path pattern get a chosen answer,
// a delay, a malformed or truncated body, a redirect, raw bytes, a streamed body or a dropped
// connection.
const http = require('node:http');
const routing = require('./routing');

function bad(message) {
    const err = new Error(message);
    err.badScript = true;
    return err;
}

// Checks a script sent to the control route and gives it its defaults.
function makeScript(order) {
    if (!order || typeof order !== 'object')
        throw bad('a script is a JSON object');
    if (typeof order.path !== 'string')
        throw bad('a script needs a path pattern');
    const method = order.method === undefined ? '*' : String(order.method).toUpperCase();
    const times = order.times === undefined ? 1 : order.times;
    if (!Number.isInteger(times) || times < 1)
        throw bad('times must be a positive integer');
    const delayMs = order.delayMs === undefined ? 0 : order.delayMs;
    if (!Number.isInteger(delayMs) || delayMs < 0 || delayMs > 60000)
        throw bad('delayMs must be an integer from 0 to 60000');
    const kinds = ['body', 'raw', 'rawBase64', 'drop', 'redirect', 'rawResponse', 'stream']
        .filter((k) => order[k] !== undefined && order[k] !== false);
    if (kinds.length > 1)
        throw bad(`a script has one answer, got ${kinds.join(', ')}`);
    if (order.status !== undefined && (!Number.isInteger(order.status) || order.status < 100 || order.status > 599))
        throw bad('status must be an HTTP status');
    if (order.truncateAt !== undefined && !Number.isInteger(order.truncateAt))
        throw bad('truncateAt must be an integer');
    if (order.stream !== undefined)
        checkStream(order.stream);
    let compiled;
    try {
        compiled = routing.compile(order.path);
    } catch (err) {
        throw bad(err.message);
    }
    return { ...order, method, times, delayMs, compiled, used: 0 };
}

const kMaxStreamBytes = 1024 * 1024 * 1024;

function checkStream(stream) {
    const within = (value, low, high) => Number.isInteger(value) && value >= low && value <= high;
    if (!stream || typeof stream !== 'object')
        throw bad('stream is an object');
    if (!within(stream.bytes, 0, kMaxStreamBytes))
        throw bad(`stream.bytes must be an integer from 0 to ${kMaxStreamBytes}`);
    if (stream.chunkBytes !== undefined && !within(stream.chunkBytes, 1, 1024 * 1024))
        throw bad('stream.chunkBytes must be an integer from 1 to 1048576');
    if (stream.intervalMs !== undefined && !within(stream.intervalMs, 0, 10000))
        throw bad('stream.intervalMs must be an integer from 0 to 10000');
    if (stream.contentLength !== undefined && !within(stream.contentLength, 0, Number.MAX_SAFE_INTEGER))
        throw bad('stream.contentLength must be a non-negative integer');
}

// Writes `bytes` filler bytes in chunks of `chunkBytes`, waiting `intervalMs` before each, until
// all are written or the client goes away; `entry.streamed` counts what was written so far.
// Without `contentLength` the body is chunked; with one larger than what is sent, the connection
// stays open afterwards until the client gives up (at most a minute).
async function stream(server, res, entry, status, headers, spec) {
    const chunk = Buffer.alloc(spec.chunkBytes || 65536, 'x');
    const intervalMs = spec.intervalMs || 0;
    if (spec.contentLength !== undefined)
        headers['content-length'] = spec.contentLength;
    let gone = false;
    res.on('close', () => {
        gone = true;
    });
    res.writeHead(status, headers);
    entry.streamed = 0;
    while (!gone && entry.streamed < spec.bytes) {
        if (intervalMs > 0)
            await server.sleep(intervalMs);
        if (gone)
            break;
        const n = Math.min(chunk.length, spec.bytes - entry.streamed);
        const flowing = res.write(n === chunk.length ? chunk : chunk.subarray(0, n));
        entry.streamed += n;
        if (!flowing && !gone) {
            await new Promise((resolve) => {
                const done = () => {
                    res.off('drain', done);
                    res.off('close', done);
                    resolve();
                };
                res.on('drain', done);
                res.on('close', done);
            });
        }
    }
    if (gone)
        return;
    if (spec.contentLength !== undefined && spec.contentLength > entry.streamed) {
        const timer = setTimeout(() => res.socket && res.socket.destroy(), 60000);
        res.on('close', () => clearTimeout(timer));
        return;
    }
    res.end();
}

function takeScript(server, req) {
    for (let i = 0; i < server.scripts.length; ++i) {
        const s = server.scripts[i];
        let fits = false;
        try {
            fits = routing.methodMatches(s.method, req.method) && routing.match(s.compiled, req.rawPath) !== null;
        } catch {
            fits = false;
        }
        if (!fits)
            continue;
        ++s.used;
        if (s.used >= s.times)
            server.scripts.splice(i, 1);
        return s;
    }
    return null;
}

function payloadOf(script) {
    if (script.raw !== undefined)
        return { bytes: Buffer.from(String(script.raw), 'utf8'), json: false };
    if (script.rawBase64 !== undefined)
        return { bytes: Buffer.from(String(script.rawBase64), 'base64'), json: false };
    if (script.body !== undefined)
        return { bytes: Buffer.from(JSON.stringify(script.body), 'utf8'), json: true };
    return null;
}

// A writer over a plain socket, for upgrade requests that have no response object.
function socketWriter(socket) {
    return {
        drop: () => socket.destroy(),
        rawResponse: (bytes) => socket.end(bytes),
        send: (status, headers, payload, truncateAt) => {
            const lines = [`HTTP/1.1 ${status} ${http.STATUS_CODES[status] || 'Status'}`, 'Connection: close'];
            for (const [k, v] of Object.entries(headers))
                lines.push(`${k}: ${v}`);
            const head = Buffer.from(lines.join('\r\n') + '\r\n\r\n');
            if (truncateAt === undefined) {
                socket.end(Buffer.concat([head, payload]));
            } else {
                socket.write(Buffer.concat([head, payload.subarray(0, truncateAt)]), () => socket.destroy());
            }
        },
    };
}

function responseWriter(res) {
    return {
        drop: () => res.socket.destroy(),
        rawResponse: (bytes) => res.socket.end(bytes),
        send: (status, headers, payload, truncateAt) => {
            res.writeHead(status, headers);
            if (truncateAt === undefined)
                res.end(payload);
            else
                res.write(payload.subarray(0, truncateAt), () => res.socket.destroy());
        },
    };
}

// Answers per the script; false means "only a delay: go on to the route".
async function applyScript(server, script, req, res, entry, socket) {
    if (script.delayMs > 0)
        await server.sleep(script.delayMs);
    const writer = socket ? socketWriter(socket) : responseWriter(res);
    if (script.dropAnswer && !socket) {
        // The route runs and changes its state; only its answer is lost on the way back.
        entry.dropped = true;
        res.writeHead = () => res;
        res.write = () => true;
        res.end = () => {
            res.socket.destroy();
            return res;
        };
        return false;
    }
    if (script.drop) {
        entry.dropped = true;
        writer.drop();
        return true;
    }
    if (script.rawResponse !== undefined) {
        entry.status = null;
        writer.rawResponse(Buffer.from(String(script.rawResponse), 'latin1'));
        return true;
    }
    const headers = { ...(script.headers || {}) };
    if (script.redirect !== undefined) {
        const status = script.status || 302;
        headers.location = String(script.redirect);
        headers['content-length'] = 0;
        entry.status = status;
        writer.send(status, headers, Buffer.alloc(0));
        return true;
    }
    if (script.stream !== undefined && !socket) {
        if (!Object.keys(headers).some((k) => k.toLowerCase() === 'content-type'))
            headers['content-type'] = 'application/json';
        entry.status = script.status || 200;
        await stream(server, res, entry, entry.status, headers, script.stream);
        return true;
    }
    const payload = payloadOf(script);
    if (payload === null && script.status === undefined)
        return false;
    const bytes = payload ? payload.bytes : Buffer.alloc(0);
    const status = script.status || 200;
    if (bytes.length > 0 && !Object.keys(headers).some((k) => k.toLowerCase() === 'content-type'))
        headers['content-type'] = 'application/json';
    headers['content-length'] = bytes.length;
    let truncateAt;
    if (script.truncateAt !== undefined)
        truncateAt = Math.max(0, Math.min(script.truncateAt, bytes.length));
    entry.status = status;
    if (truncateAt !== undefined)
        entry.truncated = true;
    writer.send(status, headers, bytes, truncateAt);
    return true;
}

module.exports = { makeScript, takeScript, applyScript, socketWriter };
