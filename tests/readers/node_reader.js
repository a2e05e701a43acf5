// Reads a key file as Node's crypto does: `node node_reader.js public|private FILE FORMAT [TYPE]`.
// Prints the modulus (the JWK "n"), or the error's code and status 1.
const crypto = require('crypto');
const fs = require('fs');

const [kind, file, format, type] = process.argv.slice(2);
const key = {key: fs.readFileSync(file), format, type};
try {
  const k = kind === 'public' ? crypto.createPublicKey(key) : crypto.createPrivateKey(key);
  console.log(k.export({format: 'jwk'}).n);
} catch (e) {
  console.log(e.code);
  process.exit(1);
}
