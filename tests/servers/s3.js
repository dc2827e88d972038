// An S3-compatible server for the tests, on 127.0.0.1.
// Usage: node s3.js DATA_DIR BUCKET STATE_DIR
// Listens on a free port, writes it to STATE_DIR/port once ready, and appends one line per
// request as it arrives ("METHOD URL RANGE PAYLOAD-HASH", the payload hash as signed, which this
// server does not check) to STATE_DIR/requests.log, and one per answer once it is sent
// ("STATUS METHOD URL") to STATE_DIR/answers.log.
'use strict'
const fs = require('node:fs')
const path = require('node:path')
const S3rver = require('@20minutes/s3rver')

const [dataDir, bucket, stateDir] = process.argv.slice(2)
const server = new S3rver({
  address: '127.0.0.1',
  port: 0,
  directory: dataDir,
  silent: true,
  serviceEndpoint: 'localhost',
  configureBuckets: [{ name: bucket }],
})

const log = path.join(stateDir, 'requests.log')
const answers = path.join(stateDir, 'answers.log')
server.run().then((address) => {
  // Written on arrival, before the answer, so a client that got its answer finds the line.
  server.httpServer.prependListener('request', (req, res) => {
    fs.appendFileSync(log, `${req.method} ${req.url} ${req.headers.range || '-'} ${req.headers['x-amz-content-sha256'] || '-'}\n`)
    res.on('finish', () => fs.appendFileSync(answers, `${res.statusCode} ${req.method} ${req.url}\n`))
  })
  const tmp = path.join(stateDir, 'port.tmp')
  fs.writeFileSync(tmp, String(address.port))
  fs.renameSync(tmp, path.join(stateDir, 'port'))
})
process.on('SIGTERM', () => process.exit(0))
