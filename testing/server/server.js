#!/usr/bin/env node
'use strict';
// Stand-in API server for tests. Starts on a free port of 127.0.0.1 with a certificate of a test
// CA made for this run, prints one JSON line {"origin","ca"} on stdout when ready, and stops when
// its stdin closes or on SIGTERM/SIGINT. Set VESK_STAND_IN_VERBOSE=1 for a log on stderr.
const fs = require('node:fs');
const { start } = require('./lib/start');

// Watch stdin only when it is a pipe or socket from a parent: a terminal or /dev/null would
// otherwise stop the server at once or never.
function stdinIsParent() {
    try {
        const st = fs.fstatSync(0);
        return st.isFIFO() || st.isSocket();
    } catch {
        return false;
    }
}

async function main() {
    const verbose = process.env.VESK_STAND_IN_VERBOSE === '1' || process.argv.includes('--verbose');
    let running = null;
    let stopping = false;
    const stop = (code) => {
        if (stopping)
            return;
        stopping = true;
        if (running)
            running.stop();
        process.exit(code);
    };
    process.on('SIGTERM', () => stop(0));
    process.on('SIGINT', () => stop(0));
    process.on('SIGHUP', () => stop(0));
    process.on('uncaughtException', (err) => {
        process.stderr.write(`stand-in: ${err && err.stack}\n`);
        stop(1);
    });
    try {
        running = await start({ verbose });
    } catch (err) {
        process.stderr.write(`stand-in: cannot start: ${err && err.stack}\n`);
        stop(1);
        return;
    }
    if (stdinIsParent()) {
        process.stdin.on('end', () => stop(0));
        process.stdin.on('close', () => stop(0));
        process.stdin.on('error', () => stop(0));
        process.stdin.resume();
    }
    process.stdout.write(`${JSON.stringify({ origin: running.origin, ca: running.caPath })}\n`);
}

main();
