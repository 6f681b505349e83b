// Every native message renders its screen in French on a high-resolution
// screen (2x images), with a screenshot of each.

import {screenSuite} from './screen-cases.mjs';

screenSuite('fr_FR', 2);
