// Canvas colours; the theme's tokens where one exists, written out because a
// canvas cannot read the style sheet's custom properties.
export const chartColors = {
  grid: '#262523',
  axisText: '#6B6560',
  line: '#5C5347',
  area: 'rgba(92, 83, 71, 0.15)',
  dot: '#8A8378',
  other: '#8A8378',
  emptyBar: '#262523',
  hover: '#343230',
  halo: '#1C1B19',
  todayOutline: '#8A8378',
} as const;

export const costPalette = ['#3987e5', '#d95926', '#199e70', '#c98500', '#d55181'] as const;

export const heatLevels = ['#1C1B19', '#3D3A36', '#5C5347', '#8A8378', '#F59E0B'] as const;

export const axisFont = '9px monospace';
export const spendDayFont = '8px monospace';
