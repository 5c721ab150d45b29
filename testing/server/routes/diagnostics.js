'use strict';
// Client diagnostics: anonymous and device reports, and binding an installation to a device.
// Accepted bodies are kept in order and answered with 204; tests script other answers.
const store = require('../lib/account_store');

const kStages = ['account_load', 'chat_read', 'toolkit_error', 'group_call', 'history_unlock',
    'pin_configuration', 'pin_load', 'pin_unlock', 'push_registration', 'unhandled_async'];
const kUuid4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

function area(server) {
    if (!server.state.diagnostics)
        server.state.diagnostics = { reports: [], bindings: [] };
    return server.state.diagnostics;
}

function validFrame(f) {
    return store.isObject(f) && typeof f.file === 'string' && typeof f.method === 'string'
        && Number.isInteger(f.line) && f.line >= 1 && Number.isInteger(f.column) && f.column >= 0;
}

function validReport(b) {
    return store.isObject(b) && typeof b.installationId === 'string' && kUuid4.test(b.installationId)
        && typeof b.appVersion === 'string' && /^[0-9]{1,4}\.[0-9]{1,4}\.[0-9]{1,4}$/.test(b.appVersion)
        && typeof b.buildNumber === 'string' && /^[0-9]{1,9}$/.test(b.buildNumber)
        && typeof b.platform === 'string' && typeof b.stage === 'string' && kStages.includes(b.stage)
        && typeof b.code === 'string' && /^[A-Z0-9_]{1,64}$/.test(b.code)
        && (b.frames === undefined || (Array.isArray(b.frames) && b.frames.length >= 1
            && b.frames.length <= 8 && b.frames.every(validFrame)));
}

module.exports = function registerDiagnostics(server) {
    store.install(server);
    const accept = (req, deviceId) => {
        const body = store.jsonBody(req);
        if (!validReport(body))
            throw server.error(400, 'invalidRequest');
        area(server).reports.push({ deviceId, body });
        return { status: 204 };
    };
    server.route('POST', '/api/v1/diagnostics', async (req) => {
        store.refuseRevoked(server, req);
        return accept(req, null);
    });
    server.route('POST', '/api/v1/diagnostics/device', async (req) => {
        const { device } = store.who(server, req);
        return accept(req, device.id);
    });
    server.route('PUT', '/api/v1/diagnostics/device/installation', async (req) => {
        const { device } = store.who(server, req);
        const body = store.jsonBody(req);
        if (!store.isObject(body) || typeof body.installationId !== 'string' || !kUuid4.test(body.installationId))
            throw server.error(400, 'invalidRequest');
        area(server).bindings.push({ deviceId: device.id, installationId: body.installationId });
        return { status: 204 };
    });
};
