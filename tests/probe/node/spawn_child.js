// Runs another node program as a child and passes on its status, so that a
// run shows the child's own JavaScript frames too.
'use strict';
const { spawnSync } = require('child_process');
const child = spawnSync(process.execPath, process.argv.slice(2), { stdio: 'inherit' });
process.exitCode = child.status;
