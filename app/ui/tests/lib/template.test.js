// The template editor's rule: which tokens a sentence has and which template a choice gives.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { buildTemplate, toggleChoice, tokenize } from '../../src/lib/template.js';

describe('buildTemplate', () => {
  const cases = [
    {
      name: 'punctuation stands without a blank before it',
      sentence: 'Soon after a grey sea, our gull ate!',
      chosen: 2,
      placeholder: 'site',
      template: 'Soon after {site} grey sea, our gull ate!',
    },
    {
      name: 'three words, a comma, two words and a mark',
      sentence: 'one two three, four five!',
      chosen: 2,
      placeholder: 'site',
      template: 'one two {site}, four five!',
    },
    {
      name: 'a word with an apostrophe is one token',
      sentence: "don't stop me",
      chosen: 0,
      placeholder: 'username',
      template: '{username} stop me',
    },
    {
      name: 'a hyphenated word is rebuilt with a blank after its hyphen',
      sentence: 'a well-known tune',
      chosen: 4,
      placeholder: 'site',
      template: 'a well- known {site}',
    },
    {
      name: 'a letter outside ASCII is punctuation: no blank before it',
      sentence: 'our café opens',
      chosen: 3,
      placeholder: 'site',
      template: 'our café {site}',
    },
    {
      name: 'spacing is normalised to single blanks',
      sentence: '  Tonight   may\tbe  loud ',
      chosen: 1,
      placeholder: 'username',
      template: 'Tonight {username} be loud',
    },
    {
      name: 'without a choice the sentence stays exactly as typed',
      sentence: '  Tonight may be loud ',
      chosen: null,
      placeholder: 'username',
      template: '  Tonight may be loud ',
    },
  ];
  for (const c of cases) {
    it(c.name, () => {
      assert.equal(buildTemplate(c.sentence, tokenize(c.sentence), c.chosen, c.placeholder), c.template);
    });
  }
});

describe('tokenize and toggleChoice', () => {
  it('splits a word around a letter outside ASCII and marks that letter as punctuation', () => {
    assert.deepEqual(tokenize('naïve'), [
      { text: 'na', punctuation: false },
      { text: 'ï', punctuation: true },
      { text: 've', punctuation: false },
    ]);
  });
  it('gives no tokens for a blank sentence', () => assert.deepEqual(tokenize(' \n\t'), []));
  it('chooses a word, clears it on a second click, and never chooses punctuation', () => {
    const tokens = tokenize('sea, gull');
    assert.equal(toggleChoice(tokens, null, 0), 0);
    assert.equal(toggleChoice(tokens, 0, 0), null);
    assert.equal(toggleChoice(tokens, 2, 1), 2);
  });
});
