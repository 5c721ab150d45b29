'use strict';
// Shared pieces of the server's own tests: an in-process server, a spawned one, and a small
// HTTPS client that trusts the test CA and reports drops and truncations instead of throwing.
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const https = require('node:https');
const path = require('node:path');
const { start } = require('../lib/start');

const serverJs = path.join(__dirname, '..', 'server.js');

function client(origin, caPath) {
    const ca = fs.readFileSync(caPath);
    const agent = new https.Agent({ ca, keepAlive: false });
    return function request(method, target, { headers = {}, json, raw } = {}) {
        return new Promise((resolve) => {
            const url = new URL(target, origin);
            const body = json !== undefined ? Buffer.from(JSON.stringify(json))
                : raw !== undefined ? Buffer.from(raw) : null;
            const h = { ...headers };
            if (json !== undefined)
                h['content-type'] = 'application/json';
            const req = https.request(url, { method, headers: h, agent }, (res) => {
                const chunks = [];
                res.on('data', (c) => chunks.push(c));
                res.on('aborted', () => resolve({ status: res.statusCode, headers: res.headers,
                    text: Buffer.concat(chunks).toString(), error: 'aborted' }));
                res.on('error', () => {});
                res.on('end', () => {
                    if (!res.complete)
                        return;
                    const text = Buffer.concat(chunks).toString();
                    let parsed;
                    try {
                        parsed = text === '' ? undefined : JSON.parse(text);
                    } catch {
                        parsed = undefined;
                    }
                    resolve({ status: res.statusCode, headers: res.headers, text, body: parsed });
                });
            });
            req.on('error', (err) => resolve({ error: err.code || err.message }));
            if (body)
                req.end(body);
            else
                req.end();
        });
    };
}

async function inProcess(extraRoutes = []) {
    const running = await start({ extraRoutes });
    return { ...running, request: client(running.origin, running.caPath) };
}

// Spawns server.js with a stdin pipe and resolves once its ready line arrived.
function spawnServer() {
    return new Promise((resolve, reject) => {
        const child = spawn(process.execPath, [serverJs], { stdio: ['pipe', 'pipe', 'inherit'] });
        let out = '';
        const timer = setTimeout(() => {
            child.kill('SIGKILL');
            reject(new Error('no ready line within 10 s'));
        }, 10000);
        child.stdout.on('data', (d) => {
            out += d;
            const nl = out.indexOf('\n');
            if (nl < 0)
                return;
            clearTimeout(timer);
            resolve({ child, line: out.slice(0, nl), ready: JSON.parse(out.slice(0, nl)) });
        });
        child.on('exit', (code) => {
            clearTimeout(timer);
            reject(new Error(`server exited with ${code} before it was ready`));
        });
    });
}

function exited(child, timeoutMs = 5000) {
    return new Promise((resolve) => {
        if (child.exitCode !== null || child.signalCode !== null) {
            resolve({ code: child.exitCode, signal: child.signalCode });
            return;
        }
        const timer = setTimeout(() => resolve(null), timeoutMs);
        child.once('exit', (code, signal) => {
            clearTimeout(timer);
            resolve({ code, signal });
        });
    });
}

module.exports = { client, inProcess, spawnServer, exited };
