'use strict';
// The event socket follows device revocation: a revoked device's open connections are closed
// (policy violation, reason "deviceRevoked"), as its next upgrade is refused.
const store = require('../lib/account_store');

module.exports = function registerEvents(server) {
    store.install(server);
    store.emitter(server).on('deviceRevoked', (accountId, view) => {
        const device = store.area(server).devices[view.id];
        if (!device)
            return;
        server.events.closeWhere((c) => c.accountId === accountId && c.secret !== null
            && store.secretHash(c.secret) === device.secretHash, { code: 1008, reason: 'deviceRevoked' });
    });
};
