'use strict';
// Builds a running stand-in: certificates in a fresh temporary directory, control routes, the
// route modules of the given folders, and the HTTPS listener on a free port of 127.0.0.1.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { makeCertificates } = require('./certs');
const { StandInServer } = require('./stand_in');
const { registerControl } = require('./control');

const defaultRoutes = path.join(__dirname, '..', 'routes');

function loadRoutes(server, dir) {
    const files = fs.readdirSync(dir).filter((f) => f.endsWith('.js')).sort();
    for (const file of files) {
        const register = require(path.join(dir, file));
        if (typeof register !== 'function')
            throw new Error(`${file} must export a register(server) function`);
        register(server);
    }
}

// extraRoutes: functions register(server) run after the route folders (tests of the server).
async function start({ routeDirs = [defaultRoutes], extraRoutes = [], verbose = false } = {}) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-stand-in-'));
    let server = null;
    const stop = () => {
        if (server)
            server.close();
        fs.rmSync(dir, { recursive: true, force: true });
    };
    try {
        const tls = makeCertificates(dir);
        server = new StandInServer({ verbose });
        registerControl(server);
        for (const routes of routeDirs)
            loadRoutes(server, routes);
        for (const register of extraRoutes)
            register(server);
        const port = await server.listen(tls);
        return { server, origin: `https://127.0.0.1:${port}`, caPath: tls.caPath, dir, stop };
    } catch (err) {
        stop();
        throw err;
    }
}

module.exports = { start, defaultRoutes };
