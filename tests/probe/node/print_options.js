// Prints its pid and the NODE_OPTIONS it got, and leaves a file open from a
// function of its own, so that a run shows whether its frames are named.
'use strict';
const fs = require('fs');
const path = require('path');

function keepOne(dir) {
  return fs.openSync(path.join(dir, 'kept'), 'w');
}

keepOne(process.argv[2]);
const options = process.env.NODE_OPTIONS === undefined ? '<unset>' : process.env.NODE_OPTIONS;
process.stdout.write(`${process.pid} ${options}\n`);
