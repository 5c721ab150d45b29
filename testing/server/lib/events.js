'use strict';
// The event WebSocket: clients of one account get the frames pushed for it. Pongs are sent by
// hand so that a test can switch them off and see the client give up on a silent server.
const { WebSocketServer } = require('ws');

const defaultSettings = () => ({ ready: true, autoPong: true });

class EventHub {
    constructor(notify) {
        this.notify = notify;
        this.clients = new Set();
        this.settings = defaultSettings();
        this.wss = new WebSocketServer({ noServer: true, autoPong: false, perMessageDeflate: false,
            clientTracking: false });
    }

    accept(req, socket, head, account) {
        this.wss.handleUpgrade(req, socket, head, (ws) => {
            const auth = req.headers.authorization;
            const client = { ws, accountId: account.id, connectedAt: new Date().toISOString(),
                received: [],
                // The secret it authorised with, so that a revoked device's sockets can be found.
                secret: typeof auth === 'string' && auth.startsWith('Bearer ') ? auth.slice(7) : null };
            this.clients.add(client);
            ws.on('ping', (data) => {
                if (this.settings.autoPong)
                    ws.pong(data);
            });
            ws.on('message', (data, isBinary) => {
                client.received.push(isBinary ? { binaryBase64: Buffer.from(data).toString('base64') }
                    : { text: data.toString('utf8') });
            });
            ws.on('close', () => {
                this.clients.delete(client);
                this.notify();
            });
            ws.on('error', () => {});
            if (this.settings.ready)
                ws.send(JSON.stringify({ version: 1, type: 'ready' }));
            this.notify();
        });
    }

    of(accountId) {
        return [...this.clients].filter((c) => accountId === undefined || c.accountId === accountId);
    }

    count(accountId) {
        return this.of(accountId).filter((c) => c.ws.readyState === c.ws.OPEN).length;
    }

    // frame: an object (sent as JSON text), a string (sent as is, for malformed frames) or a
    // Buffer (sent as a binary frame). Returns how many clients it went to.
    send(accountId, frame) {
        let data;
        let binary = false;
        if (Buffer.isBuffer(frame)) {
            data = frame;
            binary = true;
        } else if (typeof frame === 'string') {
            data = frame;
        } else {
            data = JSON.stringify(frame);
        }
        let sent = 0;
        for (const c of this.of(accountId)) {
            if (c.ws.readyState !== c.ws.OPEN)
                continue;
            c.ws.send(data, { binary });
            ++sent;
        }
        return sent;
    }

    // Closes with a close frame, or with terminate the TCP connection goes without one.
    close(accountId, { code = 1000, reason = '', terminate = false } = {}) {
        const targets = this.of(accountId);
        for (const c of targets) {
            if (terminate)
                c.ws.terminate();
            else
                c.ws.close(code, reason);
        }
        return targets.length;
    }

    // Closes the sockets of the clients that fit; returns how many.
    closeWhere(fits, { code = 1000, reason = '' } = {}) {
        const targets = [...this.clients].filter(fits);
        for (const c of targets)
            c.ws.close(code, reason);
        return targets.length;
    }

    describe(accountId) {
        return this.of(accountId).map((c) => ({ accountId: c.accountId, connectedAt: c.connectedAt,
            received: c.received }));
    }

    reset() {
        for (const c of this.clients)
            c.ws.terminate();
        this.clients.clear();
        this.settings = defaultSettings();
    }
}

module.exports = { EventHub };
