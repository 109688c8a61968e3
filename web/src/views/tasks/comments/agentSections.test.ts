import { describe, expect, test } from 'vitest';
import { agentSections, type AgentSection } from './agentSections';

const s = (key: AgentSection['key'], text: string): [string, string] => [key, text];

describe('agentSections', () => {
  test.each<[string, string, [string, string][]]>([
    [
      'summary, tests and verification with a trailer',
      '## Summary\nFixed the parser.\n\nTests:\nunit tests pass\n\nVerification:\nran it by hand\nRESULT: success\n',
      [s('summary', 'Fixed the parser.'), s('verify', 'unit tests pass\nran it by hand')],
    ],
    ['only an unknown heading', 'Notes:\nsomething to remember', []],
    ['no heading at all', 'just a reply', []],
    ['summary directly followed by changes', '## Summary\n## Changes\n- parser.cpp\n', [s('changes', '- parser.cpp')]],
    ['every known section empty', '## Summary\n\nChanges:\nRESULT: success\n', []],
    [
      'shown in the fixed order whatever the body order',
      'Worktree Bootstrap:\nnpm ci\nDocs:\nREADME\nLevel of effort:\nlow\nWhat changed:\nthe lexer\n## summary  \ndone',
      [
        s('summary', 'done'),
        s('changes', 'the lexer'),
        s('verify', 'low'),
        s('docs', 'README'),
        s('bootstrap', 'npm ci'),
      ],
    ],
    [
      'a later section of another key replaces the earlier one',
      'Summary:\nfirst\nChanges:\na\nSummary:\nsecond\nChanges:\n\n',
      [s('summary', 'second'), s('changes', 'a')],
    ],
    [
      'every trailer kind cuts, also at the section start and with a tab',
      'Summary:\nWORKED_IN:\t/tmp/x\nlost\nChanges:\nkept\nREPO: app\nBRANCH: b\nPR: https://x/1\nVerify:\nok\nBRANCH:\tq',
      [s('changes', 'kept'), s('verify', 'ok')],
    ],
    [
      'trailer words without a following blank are text',
      'Summary:\nRESULT:success\nPR:x',
      [s('summary', 'RESULT:success\nPR:x')],
    ],
    [
      'heading-like lines that are not headings stay text',
      '## Summary\n### Changes\nchanges: lower case\nTests: inline text\n1Tests:\n#Summary',
      [s('summary', '### Changes\nchanges: lower case\nTests: inline text\n1Tests:\n#Summary')],
    ],
    ['a heading at the very end', 'intro\n## Summary', []],
  ])('%s', (_name, body, expected) => {
    expect(agentSections(body).map((x) => [x.key, x.text])).toEqual(expected);
  });

  test('labels', () => {
    const body = 'Summary:\na\nChanges:\nb\nTests:\nc\nDocumentation:\nd\nBootstrap:\ne';
    expect(agentSections(body).map((x) => x.label)).toEqual([
      'Summary',
      'Changes',
      'Verification',
      'Documentation',
      'Worktree Bootstrap',
    ]);
  });
});
