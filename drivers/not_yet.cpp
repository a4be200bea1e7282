// Drivers that later work builds; until then each start-up reports that it found nothing.
