// Starts the C++ peer tool and speaks JSON lines with it. Every request has a time limit; the
// process is stopped by close().
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';

const REQUEST_TIMEOUT_MS = 20000;

export class Peer {
  constructor(seed) {
    const tool = process.env.SIGPROTO_PEER;
    if (!tool) throw new Error('SIGPROTO_PEER must name the sigproto_peer executable');
    this.seed = seed;
    this.child = spawn(tool, ['--seed', String(seed)], { stdio: ['pipe', 'pipe', 'inherit'] });
    this.pending = new Map();
    this.nextId = 1;
    this.exited = false;
    createInterface({ input: this.child.stdout }).on('line', (line) => {
      const response = JSON.parse(line);
      const waiter = this.pending.get(response.id);
      if (!waiter) return;
      this.pending.delete(response.id);
      clearTimeout(waiter.timer);
      waiter.resolve(response);
    });
    this.child.on('exit', () => {
      this.exited = true;
      for (const waiter of this.pending.values()) {
        clearTimeout(waiter.timer);
        waiter.reject(new Error('peer tool exited'));
      }
      this.pending.clear();
    });
  }

  // Resolves to the response object ({ok, result} or {ok: false, error}).
  raw(op, args = {}) {
    if (this.exited) return Promise.reject(new Error('peer tool exited'));
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.pending.delete(id);
        reject(new Error(`peer tool did not answer ${op} within ${REQUEST_TIMEOUT_MS} ms`));
      }, REQUEST_TIMEOUT_MS);
      this.pending.set(id, { resolve, reject, timer });
      this.child.stdin.write(JSON.stringify({ id, op, args }) + '\n');
    });
  }

  // Resolves to the result; rejects with an Error carrying .code for a failed operation.
  async call(op, args = {}) {
    const response = await this.raw(op, args);
    if (!response.ok) {
      const error = new Error(`${op}: ${response.error.message}`);
      error.code = response.error.code;
      error.fromTool = true;
      throw error;
    }
    return response.result;
  }

  async close() {
    if (this.exited) return;
    const exited = new Promise((resolve) => this.child.once('exit', resolve));
    this.child.stdin.end();
    const timer = setTimeout(() => this.child.kill('SIGKILL'), 5000);
    await exited;
    clearTimeout(timer);
  }
}

export const b64 = (bytes) => Buffer.from(bytes).toString('base64');
export const unb64 = (text) => new Uint8Array(Buffer.from(text, 'base64'));
