// Rounds that alternate a benchmark's configurations, for the image
// benchmarks: each round measures every configuration once, starting with
// the next one, so a change of the machine's load falls on all of them alike.
'use strict';

const os = require('node:os');

// The middle value of those that are not null; null when none is.
const median = (values) => {
  const sorted = values.filter((v) => v !== null).sort((a, b) => a - b);
  return sorted.length ? sorted[Math.floor(sorted.length / 2)] : null;
};

// Every round's figures by configuration name, and the load average at each
// round's start.
async function alternate(configs, rounds, measure) {
  const results = Object.fromEntries(configs.map((c) => [c.name, []]));
  const loads = [];
  for (let round = 0; round < rounds; ++round) {
    loads.push(os.loadavg()[0]);
    for (let k = 0; k < configs.length; ++k) {
      const config = configs[(round + k) % configs.length];
      results[config.name].push(await measure(config));
    }
  }
  return { results, loads };
}

module.exports = { median, alternate };
