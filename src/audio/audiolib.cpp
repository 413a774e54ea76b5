// Audio decoder library: input ring, frame loop, Layer I and II decoding, synthesis.
