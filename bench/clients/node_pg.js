// node-postgres (npm "pg") against a running node, in its working mode (queries without
// parameters go through the simple protocol): a SCRAM login over TLS, a wrong password, simple
// queries, several statements in one query, an error and the client reused, a cancel,
// LISTEN/NOTIFY, round trips of NULL, the infinities, NaN, the int64 limits, bytes and unicode,
// and a 100000-row read.
//
// Run by bench/clients/run.sh as: node node_pg.js PORT PASSWORD (with NODE_PATH holding pg).
// Prints one "ok <check>" line per check; exit status 0 when every check passed.
'use strict';
const net = require('net');
const { Client } = require('pg');

const port = Number(process.argv[2]);
const password = process.argv[3];
const ROWS = 100000;
const T = 'rt_node';

function check(cond, what) {
  if (!cond) throw new Error(what);
}

function client(pw = password) {
  return new Client({
    host: '127.0.0.1', port, user: 'admin', password: pw, database: 'clients',
    ssl: { rejectUnauthorized: false },
  });
}

async function main() {
  const c = client();
  await c.connect();
  check(c.connection.stream.encrypted === true, 'the connection is not encrypted');
  console.log('ok tls-scram-login');

  const bad = client('wrong');
  let refused = '';
  try { await bad.connect(); } catch (e) { refused = String(e.message); }
  check(refused.includes('auth: bad credentials'), `wrong password: ${refused}`);
  console.log('ok wrong-password');

  await c.query(`CREATE TABLE ${T} (f float64, i int64, b bytes, s text)`);
  let r = await c.query(`INSERT INTO ${T} (entity, ts, f) VALUES ('one', 5, 1.5)`);
  check(r.rowCount === 1, `rowCount ${r.rowCount}`);
  r = await c.query(`SELECT entity, ts, f FROM ${T}`);
  check(r.rows.length === 1 && r.rows[0].entity === 'one' && r.rows[0].f === 1.5, JSON.stringify(r.rows));
  console.log('ok simple-queries');

  r = await c.query(`TRUNCATE ${T}; INSERT INTO ${T} (entity, ts, f) VALUES ('two', 6, 2.5); SELECT count(*) FROM ${T}`);
  check(Array.isArray(r) && r[2].rows[0].count === '1', JSON.stringify(r[2] && r[2].rows));
  console.log('ok several-statements');

  let failed = '';
  try { await c.query('SELECT * FROM nowhere'); } catch (e) { failed = String(e.message); }
  check(failed.includes('nowhere'), `error: ${failed}`);
  failed = '';
  try { await c.query(`SELECT * FROM ${T} WHERE entity = $1`, ['two']); } catch (e) { failed = String(e.message); }
  check(failed.includes('bind parameters are not supported; inline the values'), `bind: ${failed}`);
  r = await c.query(`SELECT count(*) FROM ${T}`);
  check(r.rows[0].count === '1', 'reuse after an error');
  console.log('ok error-then-reuse');

  await c.query(`TRUNCATE ${T}`);
  await c.query(`INSERT INTO ${T} (entity, ts, f, i, b, s) VALUES ` +
    "('null', 1, NULL, 7, NULL, NULL), " +
    "('pinf', 1, 'Infinity', 9223372036854775807, '\\x00ff10', 'snow ☃ ünïcode'), " +
    "('ninf', 1, '-Infinity', -9223372036854775808, '\\x', 'emoji 🌍'), " +
    "('nan', 1, 'NaN', 0, '\\x7f', 'quote''s'), " +
    "('exp', 1, 1.234567e+06, 1, '\\x01', 'x')");
  r = await c.query(`SELECT entity, f, i, b, s FROM ${T}`);
  const got = Object.fromEntries(r.rows.map((row) => [row.entity, row]));
  check(got.null.f === null && got.null.i === '7' && got.null.b === null && got.null.s === null, 'NULLs');
  check(got.pinf.f === Infinity && got.pinf.i === '9223372036854775807', `+inf/max ${JSON.stringify(got.pinf)}`);
  check(Buffer.compare(got.pinf.b, Buffer.from([0, 255, 16])) === 0 && got.pinf.s === 'snow ☃ ünïcode', 'bytes/unicode');
  check(got.ninf.f === -Infinity && got.ninf.i === '-9223372036854775808' && got.ninf.b.length === 0, '-inf/min');
  check(got.ninf.s === 'emoji 🌍' && Number.isNaN(got.nan.f) && got.nan.s === "quote's", 'NaN/unicode');
  check(got.exp.f === 1234567, 'exponent');
  console.log('ok round-trips');

  await c.query('CREATE TABLE big_node (v float64)');
  const values = [];
  for (let i = 0; i < ROWS; i++) values.push(`('e${i % 1000}', ${i}, ${i})`);
  await c.query(`INSERT INTO big_node (entity, ts, v) VALUES ${values.join(', ')}`);
  r = await c.query('SELECT * FROM big_node');
  check(r.rows.length === ROWS, `${r.rows.length} rows`);
  console.log('ok 100k-rows');

  // A CancelRequest on a connection of its own, with the key the login gave the client.
  const sendCancel = () => new Promise((res) => {
    const buf = Buffer.alloc(16);
    buf.writeInt32BE(16, 0);
    buf.writeInt32BE(80877102, 4);
    buf.writeInt32BE(c.processID, 8);
    buf.writeInt32BE(c.secretKey, 12);
    const sock = net.connect(port, '127.0.0.1', () => sock.end(buf));
    sock.on('close', res);
    sock.on('error', res);
  });
  let canceled = false;
  for (let attempt = 0; attempt < 20 && !canceled; attempt++) {
    const running = c.query('SELECT * FROM big_node');
    await new Promise((res) => setTimeout(res, attempt));
    await sendCancel();
    try {
      await running;
    } catch (e) {
      check(e.code === '57014', `cancel code ${e.code}: ${e.message}`);
      canceled = true;
    }
  }
  check(canceled, 'no cancel landed');
  r = await c.query(`SELECT count(*) FROM ${T}`);
  check(r.rows[0].count === '5', 'reuse after a cancel');
  console.log('ok cancel');

  const listener = client();
  await listener.connect();
  await listener.query('LISTEN ch_node');
  const note = new Promise((res) => listener.on('notification', (m) => res(m.payload)));
  await c.query("NOTIFY ch_node, 'hello ☃'");
  const payload = await Promise.race([note, new Promise((res) => setTimeout(() => res(null), 10000))]);
  check(payload === 'hello ☃', `notification ${payload}`);
  console.log('ok listen-notify');
  await listener.end();
  await c.end();
}

main().catch((e) => {
  console.log(`FAILED: ${e.message}`);
  process.exit(1);
});
