// Starts the S3-compatible test server (s3rver) on a loopback port chosen by
// the system, with the given buckets, and writes the port to <dir>/port once
// it listens. Ends on SIGTERM or when its parent goes away.
// Usage: node s3rver_launch.js <node_modules dir> <data dir> [bucket...]
'use strict';
const fs = require('fs');
const path = require('path');
const [modules, directory, ...buckets] = process.argv.slice(2);
const S3rver = require(path.join(modules, '@20minutes/s3rver'));

const server = new S3rver({
  address: '127.0.0.1',
  port: 0,
  silent: true,
  directory: path.join(directory, 'data'),
  vhostBuckets: false,
  configureBuckets: buckets.map((name) => ({ name })),
});

server.run().then((address) => {
  const tmp = path.join(directory, 'port.tmp');
  fs.writeFileSync(tmp, String(address.port));
  fs.renameSync(tmp, path.join(directory, 'port'));
});

const stop = () => server.close(() => process.exit(0));
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
const parent = process.ppid;
setInterval(() => {
  try {
    process.kill(parent, 0);
  } catch (e) {
    process.exit(0);
  }
}, 1000).unref();
