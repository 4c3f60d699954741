'use strict';
const { RateWarden } = require('./lib/binding');

module.exports = { RateWarden };
