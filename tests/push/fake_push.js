// Loopback stand-ins for the two push services, which cannot be reached
// from the test machine: an HTTP/2-only TLS server in place of the Apple
// push service, and a plain HTTP server in place of the OAuth token
// endpoint and the Android messaging service. Each records what it
// received, checks the token signatures with the test key pair's public
// keys, and answers the status a test asked for.
//
//   node fake_push.js <tls cert> <tls key> <ec public pem> <rsa public pem>
//
// Prints "ports <apns port> <http port>" once both listen. Control over the
// plain server: POST /_control/set {"apns":{token:[status,body]},
// "fcm":{token:[status,body]},"oauth":[status,body]}; GET /_control/log.
'use strict';
const fs = require('fs');
const http = require('http');
const http2 = require('http2');
const crypto = require('crypto');

const [certFile, keyFile, ecPubFile, rsaPubFile] = process.argv.slice(2);
const ecPub = crypto.createPublicKey(fs.readFileSync(ecPubFile));
const rsaPub = crypto.createPublicKey(fs.readFileSync(rsaPubFile));

const log = { apns: [], oauth: [], fcm: [] };
let answers = { apns: {}, fcm: {}, oauth: null };
let tokenCount = 0;

function b64url(s) { return Buffer.from(s, 'base64url'); }

// Verifies a compact JWT; returns its header and claims, or null.
function verifyJwt(jwt, alg) {
  const parts = (jwt || '').split('.');
  if (parts.length !== 3) return null;
  const input = Buffer.from(parts[0] + '.' + parts[1]);
  const sig = b64url(parts[2]);
  let ok;
  if (alg === 'ES256') {
    ok = sig.length === 64 && crypto.verify('sha256', input, { key: ecPub, dsaEncoding: 'ieee-p1363' }, sig);
  } else {
    ok = crypto.verify('sha256', input, rsaPub, sig);
  }
  if (!ok) return null;
  return { header: b64url(parts[0]).toString(), claims: b64url(parts[1]).toString() };
}

function readBody(req, done) {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => done(Buffer.concat(chunks).toString()));
}

const apns = http2.createSecureServer({
  cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile), allowHTTP1: false,
});
apns.on('stream', (stream, headers) => {
  const chunks = [];
  stream.on('data', (c) => chunks.push(c));
  stream.on('end', () => {
    const path = headers[':path'];
    const auth = headers['authorization'] || '';
    const jwt = auth.startsWith('bearer ') ? verifyJwt(auth.slice(7), 'ES256') : null;
    const token = decodeURIComponent(path.replace(/^\/3\/device\//, ''));
    log.apns.push({
      method: headers[':method'], path, token, authorization: auth, jwt,
      topic: headers['apns-topic'] || null, collapse: headers['apns-collapse-id'] || null,
      priority: headers['apns-priority'] || null, contentType: headers['content-type'] || null,
      body: Buffer.concat(chunks).toString(), version: '2',
    });
    const [status, body] = jwt ? (answers.apns[token] || [200, '']) : [403, '{"reason":"InvalidProviderToken"}'];
    stream.respond({ ':status': status });
    stream.end(body);
  });
});

const plain = http.createServer((req, res) => {
  readBody(req, (body) => {
    const url = new URL(req.url, 'http://x');
    if (url.pathname === '/_control/set') {
      const v = JSON.parse(body);
      answers = { apns: v.apns || {}, fcm: v.fcm || {}, oauth: v.oauth || null };
      res.end('{}');
      return;
    }
    if (url.pathname === '/_control/log') {
      res.setHeader('content-type', 'application/json');
      res.end(JSON.stringify(log));
      return;
    }
    if (url.pathname === '/token') {
      const form = new URLSearchParams(body);
      const jwt = verifyJwt(form.get('assertion'), 'RS256');
      log.oauth.push({ contentType: req.headers['content-type'] || null, grant: form.get('grant_type'), jwt, body });
      if (answers.oauth) {
        res.statusCode = answers.oauth[0];
        res.end(answers.oauth[1]);
        return;
      }
      if (!jwt) { res.statusCode = 400; res.end('{"error":"invalid_grant"}'); return; }
      tokenCount++;
      res.setHeader('content-type', 'application/json');
      res.end(JSON.stringify({ access_token: 'access-' + tokenCount, expires_in: 3600, token_type: 'Bearer' }));
      return;
    }
    const m = url.pathname.match(/^\/v1\/projects\/([^/]+)\/messages:send$/);
    if (m && req.method === 'POST') {
      let msg = null;
      try { msg = JSON.parse(body); } catch (e) { msg = null; }
      const token = msg && msg.message ? msg.message.token : '';
      log.fcm.push({ project: m[1], authorization: req.headers['authorization'] || null,
        contentType: req.headers['content-type'] || null, body });
      const [status, reply] = answers.fcm[token] || [200, '{"name":"projects/x/messages/1"}'];
      res.statusCode = status;
      res.end(reply);
      return;
    }
    res.statusCode = 404;
    res.end('not found');
  });
});

apns.listen(0, '127.0.0.1', () => {
  plain.listen(0, '127.0.0.1', () => {
    process.stdout.write(`ports ${apns.address().port} ${plain.address().port}\n`);
  });
});
process.on('SIGTERM', () => process.exit(0));
