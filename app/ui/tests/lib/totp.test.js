// The TOTP views' logic: code groups, the ring, the dialog's checks, the URI import and the code budget.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import {
  addTotpArguments,
  base32Encode,
  createBudget,
  fieldsFromUri,
  groupCode,
  manualEntryError,
  normaliseSecret,
  periodIndex,
  remainingSeconds,
  ringColour,
  testCodeError,
  uriError,
} from '../../src/lib/totp.js';

describe('code display and countdown', () => {
  it('groups codes in threes from the left', () => {
    assert.equal(groupCode('123456'), '123 456');
    assert.equal(groupCode('1234567'), '123 456 7');
    assert.equal(groupCode('12345678'), '123 456 78');
    assert.equal(groupCode('------'), '--- ---');
  });

  it('counts a period down from its length to 1, and indexes the periods', () => {
    const cases = [
      [1_800_000_000, 30, 30, 60_000_000],
      [1_800_000_029, 30, 1, 60_000_000],
      [1_800_000_030.9, 30, 30, 60_000_001],
      [1_800_000_059, 60, 1, 30_000_000],
    ];
    for (const [t, period, remaining, index] of cases) {
      assert.equal(remainingSeconds(t, period), remaining, `${t} mod ${period}`);
      assert.equal(periodIndex(t, period), index);
    }
  });

  it('colours the ring success above half, warning above a fifth, error from a fifth down', () => {
    const cases = [
      [30, 'var(--success-text)'],
      [16, 'var(--success-text)'],
      [15, 'var(--accent-warning)'],
      [7, 'var(--accent-warning)'],
      [6, 'var(--error-text)'],
      [1, 'var(--error-text)'],
    ];
    for (const [remaining, colour] of cases) assert.equal(ringColour(remaining, 30), colour, `${remaining} s`);
  });
});

describe('the add dialog', () => {
  const form = {
    site: ' example.com ',
    username: 'ann',
    secret: 'JBSWY3DPEHPK3PXP',
    issuer: '',
    account: '',
    algorithm: 'SHA1',
    digits: '8',
    period: '30',
  };

  it('checks the manual form in order', () => {
    const cases = [
      [{ site: '  ' }, 'Site is required'],
      [{ username: ' ' }, 'Username is required'],
      [{ secret: '' }, 'Secret key is required'],
      [{ secret: 'JBSWY3DPEHPK3PX1' }, 'Invalid Base32 secret key. Should only contain A-Z and 2-7.'],
      [{ secret: 'JBSWY3DP8' }, 'Invalid Base32 secret key. Should only contain A-Z and 2-7.'],
      [{ secret: 'JBSW=Y3DP' }, 'Invalid Base32 secret key. Should only contain A-Z and 2-7.'],
      [{ secret: 'jbswy3dp' }, null],
      [{ secret: 'JBSWY3DP==' }, null],
      [{}, null],
    ];
    for (const [change, message] of cases)
      assert.equal(manualEntryError({ ...form, ...change }), message, JSON.stringify(change));
  });

  it('holds a typed secret upper-cased without spaces', () => {
    assert.equal(normaliseSecret('jbsw y3dp\tehpk 3pxp'), 'JBSWY3DPEHPK3PXP');
  });

  it('sends trimmed names, the site and username as issuer and account when left empty, numbers as numbers', () => {
    assert.deepEqual(addTotpArguments(form), {
      site: 'example.com',
      username: 'ann',
      secret: 'JBSWY3DPEHPK3PXP',
      issuer: 'example.com',
      account: 'ann',
      algorithm: 'SHA1',
      digits: 8,
      period: 30,
    });
    assert.equal(addTotpArguments({ ...form, issuer: ' Acme ', account: ' ann@acme ' }).issuer, 'Acme');
  });

  it('checks the URI before the parse: blank, then the untrimmed prefix', () => {
    assert.equal(uriError('  '), 'otpauth:// URI is required');
    assert.equal(uriError('  otpauth://totp/x?secret=AA'), 'Invalid URI format. Must start with otpauth://');
    assert.equal(uriError('otpauth://totp/x?secret=AA'), null);
  });

  it('encodes the parsed secret as RFC 4648 Base32 without padding', () => {
    const bytes = (text) => [...Buffer.from(text)];
    const cases = [
      ['', ''],
      ['f', 'MY'],
      ['fo', 'MZXQ'],
      ['foo', 'MZXW6'],
      ['foob', 'MZXW6YQ'],
      ['fooba', 'MZXW6YTB'],
      ['foobar', 'MZXW6YTBOI'],
    ];
    for (const [text, encoded] of cases) assert.equal(base32Encode(bytes(text)), encoded, text);
    assert.equal(base32Encode([0xff, 0x00, 0xff]), '74AP6');
  });

  it('fills the form from a parse result', () => {
    const config = {
      account: 'Acme:ann@acme.example',
      issuer: '',
      algorithm: 'SHA256',
      digits: 8,
      period: 60,
      secret: [...Buffer.from('foobar')],
    };
    assert.deepEqual(fieldsFromUri(config), {
      site: 'Acme',
      username: 'ann@acme.example',
      issuer: '',
      account: 'Acme:ann@acme.example',
      secret: 'MZXW6YTBOI',
      algorithm: 'SHA256',
      digits: 8,
      period: 60,
    });
    const plain = fieldsFromUri({ ...config, account: 'ann', issuer: 'GitHub' });
    assert.equal(plain.site, 'GitHub');
    assert.equal(plain.username, 'ann');
    assert.equal(fieldsFromUri({ ...config, account: 'ann', issuer: '' }).site, '');
  });

  it('checks the test code', () => {
    const cases = [
      ['', 'Test code is required'],
      ['12345', 'Test code should be 6-8 digits'],
      ['123456789', 'Test code should be 6-8 digits'],
      ['12345678', null],
    ];
    for (const [code, message] of cases) assert.equal(testCodeError(code), message, code);
  });
});

describe('the code budget', () => {
  it('allows at most the limit in any window, and frees each take when it leaves the window', () => {
    let t = 0;
    const budget = createBudget({ limit: 3, windowMs: 60_000, now: () => t });
    assert.deepEqual([budget.take(), budget.take()], [true, true]);
    t = 30_000;
    assert.deepEqual([budget.take(), budget.take()], [true, false]);
    t = 59_999;
    assert.equal(budget.take(), false);
    t = 60_000;
    assert.deepEqual([budget.take(), budget.take(), budget.take()], [true, true, false]);
    t = 90_000;
    assert.deepEqual([budget.take(), budget.take()], [true, false]);
  });
});
