#pragma once
// A colour with red, green, blue and alpha components from 0 to 1.

struct UIColor {
    double red = 0;
    double green = 0;
    double blue = 0;
    double alpha = 1;

    static UIColor clearColor() { return UIColor{0, 0, 0, 0}; }
    static UIColor colorWithRed(double r, double g, double b, double a) { return UIColor{r, g, b, a}; }
};
