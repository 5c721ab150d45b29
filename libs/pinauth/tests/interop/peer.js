// Speaks JSON lines to the test-only peer tool (path in PINAUTH_PEER), one request at a time.
'use strict';
const { spawn } = require('node:child_process');
const readline = require('node:readline');

function startPeer() {
    const tool = process.env.PINAUTH_PEER;
    if (!tool) throw new Error('PINAUTH_PEER must name the peer tool');
    const args = process.env.PINAUTH_LIBRARY ? [process.env.PINAUTH_LIBRARY] : [];
    const child = spawn(tool, args, { stdio: ['pipe', 'pipe', 'inherit'] });
    const lines = readline.createInterface({ input: child.stdout });
    const waiting = [];
    lines.on('line', (line) => waiting.shift()?.resolve(JSON.parse(line)));
    child.on('exit', (code) => {
        for (const w of waiting.splice(0)) w.reject(new Error(`peer exited with ${code}`));
    });
    return {
        call(request) {
            return new Promise((resolve, reject) => {
                const timer = setTimeout(() => reject(new Error('peer did not answer in 20 s')), 20000);
                waiting.push({
                    resolve: (v) => { clearTimeout(timer); resolve(v); },
                    reject: (e) => { clearTimeout(timer); reject(e); },
                });
                child.stdin.write(JSON.stringify(request) + '\n');
            });
        },
        stop() {
            child.stdin.end();
            child.kill();
        },
    };
}

const hex = (bytes) => Buffer.from(bytes).toString('hex');
const fromB64url = (text) => Buffer.from(text, 'base64url');
const toB64url = (hexText) => Buffer.from(hexText, 'hex').toString('base64url');

module.exports = { startPeer, hex, fromB64url, toB64url };
