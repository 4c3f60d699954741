'use strict';
// The JavaScript half of RateWarden: the methods that return promises, on
// the add-on's class, non-enumerable like its native methods.
const { controllerOf, waitForLease } = require('./fleet-lease');

const kClose = Symbol.for('ratewarden.close');

const methods = {
  // Resolves to what tryRequest would answer once the key's lease is on
  // hand: at once when it is, else after one refill (or, the store away,
  // one decision by onStoreError).
  acquire(key, identifier, cost) {
    if (typeof key !== 'string') return Promise.reject(new TypeError('Wrong arguments'));
    let wait;
    try {
      wait = waitForLease(this, key, identifier);
      if (wait === null) return Promise.resolve(this.tryRequest(key, identifier, cost));
    } catch (err) {
      return Promise.reject(err);
    }
    return wait.then((open) => (open ? this.tryRequest(key, identifier, cost) : false));
  },

  // Gives unused lease tokens back, stops refills, and destroys what this
  // instance opened itself. A client passed in by the caller stays open.
  close() {
    let unused;
    try {
      unused = this[kClose]();
    } catch (err) {
      return Promise.reject(err);
    }
    if (unused === undefined) return Promise.resolve();
    const controller = controllerOf(this);
    return controller ? controller.close(this, unused) : Promise.resolve();
  },
};

function install(RateWarden) {
  for (const [name, value] of Object.entries(methods)) {
    Object.defineProperty(RateWarden.prototype, name, { value, writable: false, enumerable: false, configurable: false });
  }
}

module.exports = { install };
