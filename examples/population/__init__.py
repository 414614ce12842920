"""The population driver: draw scaled-conductance cells, simulate them with
lr91_population, evaluate their cost terms and calibrate."""
