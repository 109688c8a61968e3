import { memo, useState } from 'react';
import { api } from '../../api/client';
import { UsagePanel, useFetchOnce } from './panel';
import type { Achievement, AchievementsRecord } from './records';

const fetchAchievements = () => api().getAchievements() as Promise<unknown> as Promise<AchievementsRecord>;

const ICONS: Record<string, string> = {
  drop: '💧',
  moon: '🌙',
  sun: '☀️',
  shield: '🛡️',
  star: '⭐',
  coin: '🪙',
  flame: '🔥',
  trophy: '🏆',
  bolt: '⚡',
  rocket: '🚀',
  layers: '📚',
  grid: '🌀',
  code: '💻',
  wave: '🐋',
};

export const achievementIcon = (name: string): string => (Object.hasOwn(ICONS, name) ? ICONS[name] : '🏅');

function unlockedDate(text: string): string {
  const d = new Date(text);
  if (Number.isNaN(d.getTime())) return '';
  return d.toLocaleDateString(undefined, { month: 'short', day: 'numeric', year: 'numeric' });
}

function AchievementTip({ a }: { a: Achievement }) {
  const progress = a.progress ?? 0;
  const date = a.unlocked && a.unlocked_at ? unlockedDate(a.unlocked_at) : '';
  return (
    <div className="usage-achievement__tip" role="tooltip">
      <div className={`usage-achievement__name${a.unlocked ? ' usage-achievement__name--unlocked' : ''}`}>{a.name}</div>
      <div className="usage-achievement__description">{a.description}</div>
      {date && <div className="usage-achievement__date">{date}</div>}
      {!a.unlocked && progress > 0 && (
        <>
          <div className="usage-achievement__progress">
            <div className="usage-achievement__progress-fill" style={{ width: `${Math.round(100 * progress)}%` }} />
          </div>
          {a.progress_text && <div className="usage-achievement__progress-text">{a.progress_text}</div>}
        </>
      )}
    </div>
  );
}

// Memoised: the column's one-second clock must not rebuild it.
export const AchievementsPanel = memo(function AchievementsPanel() {
  const fetched = useFetchOnce(fetchAchievements);
  const [hovered, setHovered] = useState<number | null>(null);
  if (fetched.state !== 'done' || !fetched.record?.total) return null;
  const r = fetched.record;
  return (
    <UsagePanel title="ACHIEVEMENTS" aside={`${r.unlocked ?? 0}/${r.total}`}>
      <div className="usage-achievements">
        {(r.achievements ?? []).map((a, i) => (
          <div
            key={a.id || i}
            className={`usage-achievement${a.unlocked ? ' usage-achievement--unlocked' : ''}`}
            data-testid="achievement"
            onMouseEnter={() => setHovered(i)}
            onMouseLeave={() => setHovered((h) => (h === i ? null : h))}
          >
            {/* The face fades when locked; the box above it must not. */}
            <span className="usage-achievement__face" role="img" aria-label={a.name}>
              {achievementIcon(a.icon)}
            </span>
            {hovered === i && <AchievementTip a={a} />}
          </div>
        ))}
      </div>
    </UsagePanel>
  );
});
