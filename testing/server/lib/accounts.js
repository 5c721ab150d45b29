'use strict';
// Accounts known to the stand-in, found by id or by device secret. Route modules add them
// (registration, linking); tests may add them directly through the control route.

class Accounts {
    constructor() {
        this.byId = new Map();
    }

    add(account) {
        if (!account || typeof account.id !== 'string' || account.id === '')
            throw new Error('an account needs a text id');
        if (typeof account.deviceSecret !== 'string' || account.deviceSecret === '')
            throw new Error('an account needs a text deviceSecret');
        const stored = { ...account };
        this.byId.set(stored.id, stored);
        return stored;
    }

    get(id) {
        return this.byId.get(id) || null;
    }

    bySecret(secret) {
        if (typeof secret !== 'string' || secret === '')
            return null;
        for (const account of this.byId.values()) {
            if (account.deviceSecret === secret)
                return account;
            // Linked devices carry their own secrets for the same account.
            if (Array.isArray(account.devices) && account.devices.some((d) => d && d.deviceSecret === secret))
                return account;
        }
        return null;
    }

    remove(id) {
        return this.byId.delete(id);
    }

    list() {
        return [...this.byId.values()];
    }

    clear() {
        this.byId.clear();
    }
}

module.exports = { Accounts };
