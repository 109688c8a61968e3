// OnboardingTour is left out on purpose: the frame loads it as its own chunk.
export { TourStore, useTourStore, type TourState } from './store';
export { TOUR_STEPS, type TourStep, type TourFact } from './steps';
export { placeCard, type AnchorRect } from './placement';
