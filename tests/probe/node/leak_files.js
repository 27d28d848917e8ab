// Leaks three files: a method opens each, and its caller, in another
// function, forgets to close them. Prints what it did on both streams and
// exits with status 3, so that a run can be compared with a bare one.
'use strict';
const fs = require('fs');
const path = require('path');

class ConfigStore {
  constructor(dir) {
    this.dir = dir;
  }

  openConfig(name) {
    return fs.openSync(path.join(this.dir, name), 'w');
  }
}

function loadAll(store) {
  const fds = [];
  for (let i = 0; i < 3; i++) fds.push(store.openConfig(`service${i}.conf`));
  return fds;
}

const fds = loadAll(new ConfigStore(process.argv[2]));
process.stdout.write(`opened ${fds.length} configs\n`);
process.stderr.write('left them open\n');
// "kill": no exit at all, so that no dump is written and the report comes
// from what the process's mirror held.
if (process.argv[3] === 'kill') process.kill(process.pid, 'SIGKILL');
process.exitCode = 3;
